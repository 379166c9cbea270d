// A thread's own inotify instance over the directories a Platform's
// RootWatch watches, so that a call asking "did anything change since this
// thread last looked?" writes no kernel object another thread uses: asking
// the shared instance takes its queue's lock and its file's reference
// count, which every I/O thread's call writes.
//
// Exactness: the kernel queues an event to every instance watching the
// directory, inside the writer's own system call. A thread whose own queue
// is empty, and which watches every directory the shared watch does, has
// no change to see since its last look; what came before, that look saw
// (and looked at the shared watch for).
//
// At most 32 threads of the process have an instance (they count against
// the user's limit, which other daemons share); the others ask the shared
// watch every call, as where inotify is refused.
//
// Thread-safety: the state is the calling thread's, for one platform (named
// by its serial number) at a time.
#ifndef ORVA_SERVICES_THREAD_WATCH_H_
#define ORVA_SERVICES_THREAD_WATCH_H_

#include <stdint.h>

#include <shared_mutex>

#include "services/root_watch.h"

namespace orva {

class ThreadWatch {
 public:
  // Whether the calling thread may leave the shared `watch` alone this
  // call: false when its own queue had events (taken here), when it began
  // to watch directories the shared watch began to watch since its last
  // call (their earlier events are not in its queue), and always when it
  // has no instance of its own (inotify refused). `mu` guards `watch`.
  // Only where `watch` is usable (never in a forked child: the instance
  // would be its parent's thread's).
  static bool SawNothing(uint64_t serial, const RootWatch& watch, std::shared_mutex& mu);
};

}  // namespace orva

#endif  // ORVA_SERVICES_THREAD_WATCH_H_
