// A benchmark's data folder: a new folder in the temporary folder (TMPDIR, else /tmp) for the
// files it writes, removed when the program ends, and, through the table of temporaries in
// flight (core_system/temporaries_in_flight.h), when it is stopped by SIGHUP, SIGINT, SIGQUIT or
// SIGTERM, which then ends it by the signal. A program with a data folder ignores SIGPIPE and
// SIGXFSZ: a closed reader of its output and a write past the file-size limit (ulimit -f) are
// then write errors its checks report, and it ends through its cleanup rather than by the signal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "core_system/temporaries_in_flight.h"

namespace vlxbench {

class CBenchScratch {
 public:
  // Creates "<temporary folder>/<prefix>XXXXXX" (a fresh name, made exclusively) for the files
  // `names` the program writes in it; those files and the folder are removed on a stop. Another
  // file written there through CTemporaryFile is removed on a stop by its own entry. folder() is
  // empty, after a line on stderr, when the folder cannot be made.
  CBenchScratch(const std::string& prefix, std::initializer_list<const char*> names) {
    dravcore::removeTemporariesOnTermination();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // No stop between making the folder and listing it.
    const dravcore::CTerminationSignalsHeld held;
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec ? std::filesystem::path("/tmp") : parent) / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      std::perror(("cannot make a data folder " + pattern).c_str());
      return;
    }
    m_folder = pattern;
    const std::filesystem::path made(m_folder);
    m_parentFd = ::open(made.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_folderFd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    list(m_parentFd, made.filename().c_str(), true);
    for (const char* name : names) list(m_folderFd, name, false);
  }

  // Removes the folder and all it holds, and only then gives its places back: a stop meanwhile
  // still finds them listed (removing what is already gone is harmless).
  ~CBenchScratch() {
    std::error_code ec;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
    for (const int place : m_places)
      if (!dravcore::leaveInFlightPlace(place)) return;  // a stop is removing them: its descriptors stay open
    if (m_folderFd >= 0) ::close(m_folderFd);
    if (m_parentFd >= 0) ::close(m_parentFd);
  }
  CBenchScratch(const CBenchScratch&) = delete;
  CBenchScratch& operator=(const CBenchScratch&) = delete;

  // The folder's path; empty when it could not be made.
  const std::string& folder() const { return m_folder; }

 private:
  void list(int folderFd, const char* name, bool isFolder) {
    if (folderFd < 0) return;
    const int place = dravcore::takeInFlightPlace();
    dravcore::ownInFlightPlace(place, folderFd, name, isFolder);
    if (place >= 0) m_places.push_back(place);
  }

  std::string m_folder;
  int m_parentFd = -1, m_folderFd = -1;
  std::vector<int> m_places;
};

}  // namespace vlxbench
