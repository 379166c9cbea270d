#include "services/thread_memo.h"

#include <unordered_map>

namespace orva {
namespace {

// More keys than a platform has files and derived values means keys that
// vary (paths of users, say): the table starts afresh rather than grow.
constexpr size_t kMaxAnswersPerTable = 128;

struct Memo {
  uint64_t serial = 0;
  std::unordered_map<std::string, ThreadMemo::Answer> tables[ThreadMemo::kTableCount];
};

thread_local Memo t_memo;

}  // namespace

const ThreadMemo::Answer* ThreadMemo::Find(uint64_t serial, Table table, const std::string& key,
                                           uint64_t epoch) {
  Memo& memo = t_memo;
  if (memo.serial != serial) return nullptr;
  auto it = memo.tables[table].find(key);
  if (it == memo.tables[table].end() || it->second.epoch != epoch) return nullptr;
  return &it->second;
}

const ThreadMemo::Answer& ThreadMemo::Store(uint64_t serial, Table table, const std::string& key,
                                            const Answer& answer) {
  Memo& memo = t_memo;
  if (memo.serial != serial) {
    for (auto& t : memo.tables) t.clear();
    memo.serial = serial;
  }
  auto& answers = memo.tables[table];
  auto it = answers.find(key);
  if (it == answers.end()) {
    if (answers.size() >= kMaxAnswersPerTable) answers.clear();
    it = answers.emplace(key, Answer()).first;
  }
  Answer& kept = it->second;
  // The same object (kept alive by the copy held here, so its address
  // names it) keeps this thread's control block.
  if (kept.value.get() != answer.value.get()) {
    kept.value = std::shared_ptr<const void>(
        std::make_shared<const std::shared_ptr<const void>>(answer.value), answer.value.get());
  }
  kept.epoch = answer.epoch;
  kept.exists = answer.exists;
  kept.well_formed = answer.well_formed;
  return kept;
}

}  // namespace orva
