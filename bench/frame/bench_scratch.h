// A benchmark's data folder: a new folder in the temporary folder (TMPDIR, else /tmp) for the
// files it writes, removed when the program ends, and, through the table of temporaries in
// flight (core_system/temporaries_in_flight.h), when it is stopped by SIGHUP, SIGINT, SIGQUIT or
// SIGTERM, which then ends it by the signal. A program with a data folder ignores SIGPIPE and
// SIGXFSZ: a closed reader of its output and a write past the file-size limit (ulimit -f) are
// then write errors its checks report, and it ends through its cleanup rather than by the signal.
// The folder's removal allocates nothing, so it is removed however little memory is left.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace vlxbench {

class CBenchScratch {
 public:
  // Creates "<temporary folder>/<prefix>XXXXXX" (a fresh name, made exclusively) for the files
  // `names` the program writes in it; those files and the folder are removed on a stop. Another
  // file written there through CTemporaryFile is removed on a stop by its own entry. folder() is
  // empty, after a line on stderr, when the folder cannot be made.
  CBenchScratch(const std::string& prefix, std::initializer_list<const char*> names);

  // Removes the folder and all it holds (tried again where that fails; a line on stderr names
  // the folder and the reason where it still fails), and only then gives its places back: a
  // stop meanwhile still finds them listed (removing what is already gone is harmless).
  ~CBenchScratch();
  CBenchScratch(const CBenchScratch&) = delete;
  CBenchScratch& operator=(const CBenchScratch&) = delete;

  // The folder's path; empty when it could not be made.
  const std::string& folder() const { return m_folder; }

 private:
  void list(int folderFd, const char* name, bool isFolder);

  std::string m_folder;
  int m_parentFd = -1, m_folderFd = -1;
  std::vector<int> m_places;
};

// Removes the folder `name` in the folder open as `parent` (or AT_FDCWD) and all it holds,
// subfolders too, allocating nothing (its listing is read into a buffer on the stack). Returns
// 0, or the error (errno) of what it could not remove.
int removeFolderTree(int parent, const char* name);

}  // namespace vlxbench
