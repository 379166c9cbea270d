// A thread's copies of answers: found only for their platform, table and
// epoch, and handed out without touching the original's reference count.
#include "services/thread_memo.h"

#include <gtest/gtest.h>

#include <thread>

namespace orva {
namespace {

ThreadMemo::Answer At(uint64_t epoch, std::shared_ptr<const void> value) {
  ThreadMemo::Answer answer;
  answer.epoch = epoch;
  answer.value = std::move(value);
  return answer;
}

TEST(ThreadMemoTest, CopiesCountInTheThreadsOwnBlockAndAreFoundOnlyWhereStored) {
  constexpr uint64_t kPlatform = 1u << 30;
  auto original = std::make_shared<const int>(7);
  ThreadMemo::Store(kPlatform, ThreadMemo::kDerived, "key", At(5, original));
  EXPECT_EQ(original.use_count(), 2) << "one copy kept for the thread";
  std::shared_ptr<const void> copy;
  for (int i = 0; i < 3; ++i) {
    const ThreadMemo::Answer* found = ThreadMemo::Find(kPlatform, ThreadMemo::kDerived, "key", 5);
    ASSERT_NE(found, nullptr);
    copy = found->value;
  }
  EXPECT_EQ(copy.get(), original.get());
  EXPECT_EQ(original.use_count(), 2) << "handing out copies counts elsewhere";

  EXPECT_EQ(ThreadMemo::Find(kPlatform, ThreadMemo::kDerived, "key", 6), nullptr) << "epoch";
  EXPECT_EQ(ThreadMemo::Find(kPlatform, ThreadMemo::kFiles, "key", 5), nullptr) << "table";
  EXPECT_EQ(ThreadMemo::Find(kPlatform + 1, ThreadMemo::kDerived, "key", 5), nullptr) << "platform";
  std::thread([&] {
    EXPECT_EQ(ThreadMemo::Find(kPlatform, ThreadMemo::kDerived, "key", 5), nullptr) << "thread";
  }).join();

  // The same object found current at a later epoch keeps its block.
  const ThreadMemo::Answer& aged = ThreadMemo::Store(kPlatform, ThreadMemo::kDerived, "key", At(6, original));
  EXPECT_EQ(aged.value, copy) << "same control block";
  EXPECT_NE(ThreadMemo::Find(kPlatform, ThreadMemo::kDerived, "key", 6), nullptr);

  // Another platform's answers drop these; a copy handed out lives on.
  ThreadMemo::Store(kPlatform + 1, ThreadMemo::kDerived, "key", At(1, std::make_shared<const int>(8)));
  EXPECT_EQ(ThreadMemo::Find(kPlatform, ThreadMemo::kDerived, "key", 6), nullptr);
  EXPECT_EQ(*static_cast<const int*>(copy.get()), 7);
  EXPECT_EQ(original.use_count(), 2) << "the block lives with the copy handed out";
  copy.reset();
  EXPECT_EQ(original.use_count(), 1);
}

}  // namespace
}  // namespace orva
