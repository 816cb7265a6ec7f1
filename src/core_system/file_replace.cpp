#include "core_system/file_replace.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace dravcore {

namespace {

// True when `digits` is a non-empty run of decimal digits, with its value in `value`.
bool parseNumber(const std::string& digits, long long& value) {
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoll(digits);
  return true;
}

// Removes the temporaries "<name>.tmp<pid>_<n>" beside `path` left by processes that no
// longer run (killed during a write). Temporaries of running processes, this one included,
// and every other file are left alone.
void removeStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t underscore = name.find('_', prefix.size());
    long long pid = 0, serial = 0;
    if (underscore == std::string::npos || !parseNumber(name.substr(prefix.size(), underscore - prefix.size()), pid) ||
        !parseNumber(name.substr(underscore + 1), serial) || pid <= 0 || pid > INT32_MAX || pid == ::getpid())
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to ask
    const std::string full = (slash == std::string::npos ? "" : folder) + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(full.c_str());
  }
  ::closedir(dir);
}

}  // namespace

std::string temporaryPathFor(const std::string& path) {
  removeStaleTemporaries(path);
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp" + std::to_string(static_cast<long>(::getpid())) + "_" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

bool replaceWithTemporary(const std::string& temporary, const std::string& path) {
  if (std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  removeTemporary(temporary);
  return false;
}

void removeTemporary(const std::string& temporary) { std::remove(temporary.c_str()); }

}  // namespace dravcore
