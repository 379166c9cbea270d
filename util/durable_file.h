// Crash-safe file writes shared by the platform library and the host: a
// crash at any instant leaves the old file or the new one, never a partly
// written or empty one. Temporary files are ".<name>.tmp.XXXXXX" beside
// their target, so that a leftover is recognisable.
//
// Every function returns 0 on success or a negative errno; none logs.
#ifndef ORVA_UTIL_DURABLE_FILE_H_
#define ORVA_UTIL_DURABLE_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace orva::util {

// "dir/name" -> "dir"; "/name" -> "/"; "name" -> ".".
std::string DirName(const std::string& path);
// "dir/name" -> "name".
std::string BaseName(const std::string& path);

// fsync()s the directory `dir`, so that a rename, link or unlink in it
// survives a crash.
int SyncDirectory(const std::string& dir);

// Called with the path of the fully written and synced temporary file before
// it replaces the target; false abandons the write (-ECANCELED).
using TempFileCheck = std::function<bool(const std::string& temp_path)>;

// Replaces `path` with `content`: a temporary file in the same directory,
// with the mode and owner of the existing file (or `new_mode`), written,
// fsynced, optionally checked, renamed over the target, then the directory
// fsynced. -EISDIR (or the like) when `path` is there but no regular file.
// The caller serialises writers of one path.
int ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t new_mode,
                          const TempFileCheck& check = nullptr);

// Creates `path` with `content` and `mode` unless something is there already
// (also a symbolic link, which is not followed): the content is written to
// a temporary file, synced, then linked into place, which fails instead of
// replacing, and the directory is synced. `*created` (when given) tells
// whether this call made the file; a file made meanwhile by someone else
// wins and is kept.
int CreateFileIfMissing(const std::string& path, const std::string& content, mode_t mode,
                        bool* created = nullptr);

// Removes `path` (success also when it does not exist) and syncs its
// directory.
int RemoveFileDurably(const std::string& path);

// Whether `name` is a temporary file name these functions use, of any
// target ("" ) or of the file named `target`.
bool IsTempFileName(const std::string& name, const std::string& target = std::string());

// Removes the temporary files an interrupted write of `path` left beside
// it, and no others. The caller holds off writers of `path`. Best effort.
void RemoveStrayTempFilesOf(const std::string& path);

}  // namespace orva::util

#endif  // ORVA_UTIL_DURABLE_FILE_H_
