// The calling process's id without a system call on every ask.
#ifndef ORVA_UTIL_PROCESS_ID_H_
#define ORVA_UTIL_PROCESS_ID_H_

#include <sys/types.h>

namespace orva::util {

// What getpid() answers, kept after the first call and renewed in the child
// of every fork() (a pthread_atfork handler), so that "is this still the
// process that made it?" costs a load, not a system call. Thread-safe. A
// child made by clone() or vfork() directly is not seen: such a child must
// exec or _exit without asking.
pid_t CurrentProcessId();

}  // namespace orva::util

#endif  // ORVA_UTIL_PROCESS_ID_H_
