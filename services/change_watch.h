// A per-thread record of the stamps of files under the platform root, kept
// exact by an inotify watch on their directories, so that a stamp of an
// unchanged file costs no stat(2).
//
// Exactness: a thread's remembered stamps account for every change, by any
// process, made before the thread's last sync point. The kernel queues an
// inotify event inside the writer's own system call, and a sync point makes
// the next lookup drain the queue, forgetting every stamp when anything
// happened. The sync points are: the start of a platform call
// (ChangeWatchBeginCall, from ResolveRoot), a DirLock acquired, and a write
// by the thread itself (ChangeWatchSyncPoint).
//
// Watched: the root and each directory from it down to the file's. Not
// seen, so never to be used on such files: writes through a hard link from
// outside the watched directories, through a shared writable mmap, or by
// another host on a network file system. A file that is a symbolic link is
// never remembered. Where no watch can be had (inotify_init1 fails, e.g.
// fs.inotify.max_user_instances, or this process already holds
// kMaxWatchingThreads of them) StampFile simply calls stat(2) every time.
//
// All state is the calling thread's own: no locks. A thread's watch is
// closed when the thread exits; a forked child never reads its parent's.
#ifndef ORVA_SERVICES_CHANGE_WATCH_H_
#define ORVA_SERVICES_CHANGE_WATCH_H_

#include <string>

#include "services/file_util.h"

namespace orva {

// Inotify instances are a per-user resource shared with every other program
// of the user, so one process takes at most this many.
constexpr int kMaxWatchingThreads = 16;

// A platform call under `root` (absolute) starts: a sync point. Forgets
// everything when the root differs from the thread's last one.
void ChangeWatchBeginCall(const std::string& root);

// A sync point inside a call.
void ChangeWatchSyncPoint();

// The remembered stamp of `path` when the calling thread has one that is
// still exact: returns true and fills *stamp and *exists.
bool ChangeWatchLookup(const std::string& path, FileStamp* stamp, bool* exists);

// Puts watches on `path`'s directories; true when `path` is now covered, so
// that a stamp taken from now on may be remembered.
bool ChangeWatchCover(const std::string& path);

// Remembers the stamp of a covered `path`, taken after ChangeWatchCover.
void ChangeWatchRemember(const std::string& path, const FileStamp& stamp, bool exists);

// Whether the calling thread holds an inotify watch (for tests).
bool ChangeWatchActive();

}  // namespace orva

#endif  // ORVA_SERVICES_CHANGE_WATCH_H_
