// Replacing a file in one step: the new content is written under a temporary name in the
// same folder and renamed over the final name only when it is complete, so a failed or
// interrupted write never leaves a partial file under the final name (and a reader that
// has the old file open keeps reading the old content).
//
// Output folders may be shared with other users, so nothing here follows a link: the
// temporary is a fresh, unpredictable name created exclusively (an existing file or link
// under that name is never opened, a leftover of a killed run never reused), and the final
// name is replaced only when it is absent or a regular file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace dravcore {

// Creates a new temporary file beside `path`, named "<path>.tmp<pid>_<random>" (where that
// name is too long for the file system, "vlx.tmp<pid>_<random>" in the same folder), and
// opens it for writing ("wb"). The file must not exist yet: a name that exists (a file, a
// link, a folder) is never opened and another random name is tried; no other file is
// touched. A new file gets the mode of any new file (0666 less the umask); when `path` is a
// file the temporary gets its mode, its group and, where the user may give it, its owner.
// Returns null, with nothing created, when `path` names something other than a regular file
// (`why` then names it, says what it is and that it is left as it is), when `path` is a file
// the user may not write, or when no file can be created there (`why` empty and errno says
// why: EACCES, ENAMETOOLONG, ENOENT, ...).
std::FILE* createTemporaryFor(const std::string& path, std::string& temporary, std::string& why);

// Creates `name` for writing only when nothing exists under it, without following a link:
// a file descriptor, or -1 with errno (EEXIST when the name exists, a link included).
int createNewFile(const std::string& name, mode_t mode = 0666);

// Renames `temporary` over `path` when `path` is absent or a regular file. On failure the
// temporary file is removed and the result is false (`why` as above when `path` is not a
// regular file, empty when the rename failed); whatever is under `path` is left as it was.
bool replaceWithTemporary(const std::string& temporary, const std::string& path, std::string& why);

// How writeWholeFile ended.
enum class wholeWrite_t { kDone, kNotOpened, kNotWritten, kNotReplaced };
// Writes `size` bytes to a new temporary beside `path` (createTemporaryFor) and renames it
// over `path` (replaceWithTemporary); a failed write, flush or close removes the temporary.
// `why` and errno as for those two (errno also after kNotWritten); whatever is under `path`
// is left as it was unless kDone.
wholeWrite_t writeWholeFile(const std::string& path, const void* data, size_t size, std::string& why);

// " (<what errno `error` says>)", which follows a writer's line on a failed open.
std::string reasonText(int error);

// Removes a temporary file left by a failed write (nothing when it does not exist); errno
// stays as it was.
void removeTemporary(const std::string& temporary);

}  // namespace dravcore
