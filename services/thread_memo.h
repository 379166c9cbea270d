// A thread's own copies of a Platform's answers, so that a lookup repeated
// while nothing changed writes no memory another thread uses: no lock, no
// reference count shared with other threads.
//
// Each answer carries the platform's epoch, read before the answer was
// looked up; the platform moves its epoch on every change that can alter an
// answer, so an answer is given out only while its epoch is still the
// platform's (see Platform::CallEpoch). A stored value gets a control block
// of this thread's own: copies of it count there, not in the block every
// thread shares.
//
// Thread-safety: every table belongs to the calling thread. It holds the
// answers of one platform (named by its serial number) at a time: storing
// one of another platform drops the others.
#ifndef ORVA_SERVICES_THREAD_MEMO_H_
#define ORVA_SERVICES_THREAD_MEMO_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace orva {

class ThreadMemo {
 public:
  // Which lookup an answer belongs to: the same key may answer differently
  // in each.
  enum Table { kFiles, kDerived, kLastState, kTableCount };

  struct Answer {
    uint64_t epoch = 0;
    std::shared_ptr<const void> value;  // counted in this thread's control block
    bool exists = true;                 // a parsed file's
    bool well_formed = true;
  };

  // The calling thread's answer for `key` in `table` of platform `serial`,
  // stored at `epoch`; null when there is none (or it is of another epoch).
  // Valid until the thread's next Store.
  static const Answer* Find(uint64_t serial, Table table, const std::string& key, uint64_t epoch);

  // Keeps `answer` (its value never null) as the calling thread's for `key`
  // in `table` of platform `serial`, and returns the kept copy (valid until
  // the thread's next Store). The value already kept, when it is the same
  // object, keeps its control block: an answer that only aged costs no
  // allocation.
  static const Answer& Store(uint64_t serial, Table table, const std::string& key,
                             const Answer& answer);
};

}  // namespace orva

#endif  // ORVA_SERVICES_THREAD_MEMO_H_
