// CTemporaryFile: the one owner of a file written under a temporary name beside its final
// name and renamed over it when complete, so that a failed or interrupted write never leaves
// a partial file under the final name (and a reader that has the old file open keeps reading
// the old content). Every writer of the framework's files writes through it.
//
// The folder is opened once, when the temporary is created, and the temporary is created,
// renamed and removed relative to that folder: a link in the path switched to another folder
// during the write changes nothing, the file lands in the folder the write began in or the
// temporary is removed from it. A temporary not committed is removed when its owner goes, and
// one in flight when vlxhost or vlxrender is stopped by SIGHUP, SIGINT, SIGQUIT or SIGTERM
// (temporaries_in_flight.h).
//
// Output folders may be shared with other users, so nothing here follows a link: the
// temporary is a fresh, unpredictable name created exclusively (an existing file or link
// under that name is never opened, a leftover of a killed run never reused), and the final
// name is replaced only when it is absent or a regular file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "core_system/file_failure.h"

namespace dravcore {

class CTemporaryFile {
 public:
  CTemporaryFile() = default;
  // Removes the temporary unless it was committed.
  ~CTemporaryFile();
  CTemporaryFile(const CTemporaryFile&) = delete;
  CTemporaryFile& operator=(const CTemporaryFile&) = delete;

  // Opens the folder of `path` and creates a new temporary file in it, named
  // "<name>.tmp<pid>_<random>" after the final name (where that name is too long for the file
  // system, "vlx.tmp<pid>_<random>"), opened for writing ("wb"); the caller writes and closes
  // the stream before commit. A name that exists (a file, a link, a folder) is never opened
  // and another random name is tried; no other file is touched. A new file gets the mode of
  // any new file (0666 less the umask); when `path` is a file the temporary gets its mode, its
  // group and, where the user may give it, its owner. Returns null, with nothing created, when
  // `path` names something other than a regular file (failure() then holds the refusal, which
  // names it, says what it is and that it is left as it is), when `path` is a file the user
  // may not write, or when no file can be created there (failure()'s errno says why: EACCES,
  // ENAMETOOLONG, ENOENT, ...); the failure's step is kCreate. A temporary created before by
  // this object is removed first.
  std::FILE* create(const std::string& path);

  // Renames the temporary over the final name, in the folder create opened, when that name is
  // absent or a regular file. On failure the temporary is removed and the result is false
  // (failure() at step kRename: the refusal as for create when the final name is not a
  // regular file, else the rename's errno); whatever is under the final name is left as it was.
  bool commit();

  // Why the last create or commit failed; step kNone after one that succeeded.
  const fileFailure_t& failure() const { return m_failure; }

  // The temporary as a path (the folder as `path` gave it, then the temporary's name), for
  // messages; empty when none is held.
  const std::string& path() const { return m_path; }

 private:
  // Removes a temporary not committed, gives back its place among the temporaries in flight
  // and closes the folder; errno stays as it was.
  void release();
  // Records that `step` failed, with the refusal `refused` or else errno as its reason, and
  // releases.
  void fail(fileFailure_t::step_t step, std::string refused = std::string());

  int m_folder = -1;
  int m_place = -1;
  std::string m_shownFinal;  // the final name as `path` gave it, for messages
  std::string m_final;       // the final name in the folder
  std::string m_name;        // the temporary's name in the folder; empty when none is held
  std::string m_path;
  fileFailure_t m_failure;
};

// Creates `name` in `folder` (a descriptor, or AT_FDCWD) for writing only when nothing exists
// under it, without following a link: a file descriptor, or -1 with errno (EEXIST when the
// name exists, a link included).
int createNewFile(int folder, const char* name, mode_t mode = 0666);

}  // namespace dravcore
