#include "core_system/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

namespace dravcore {

namespace {

// True when `digits` is a non-empty run of decimal digits, with its value in `value`.
bool parseNumber(const std::string& digits, long long& value) {
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoll(digits);
  return true;
}

bool isAlphanumeric(const std::string& text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return !text.empty();
}

// Removes the temporaries "<name>.tmp<pid>_<suffix>" beside `path` left by processes that no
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
    long long pid = 0;
    if (underscore == std::string::npos || !parseNumber(name.substr(prefix.size(), underscore - prefix.size()), pid) ||
        !isAlphanumeric(name.substr(underscore + 1)) || pid <= 0 || pid > INT32_MAX || pid == ::getpid())
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to ask
    const std::string full = (slash == std::string::npos ? "" : folder) + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(full.c_str());
  }
  ::closedir(dir);
}

// Twelve letters and digits (71 bits) from the system's random source; where it gives
// nothing, from a mix of the clock, the process and a counter.
std::string randomSuffix() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    for (unsigned char& b : bytes) {  // splitmix64 steps
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      b = static_cast<unsigned char>(z ^ (z >> 31));
    }
  }
  std::string out;
  for (const unsigned char b : bytes) out += kDigits[b % 62];
  return out;
}

// Empty when `path` is absent or a regular file (it may be replaced); otherwise what it is.
std::string refusal(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
  return path + " is " + what + "; only a regular file is replaced, it is left as it is";
}

}  // namespace

int createNewFile(const std::string& name) {
  // O_EXCL with O_CREAT already refuses a link; O_NOFOLLOW says so once more.
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

std::FILE* createTemporaryFor(const std::string& path, std::string& temporary, std::string& why) {
  temporary.clear();
  why = refusal(path);
  if (!why.empty()) return nullptr;
  removeStaleTemporaries(path);
  const std::string stem = path + ".tmp" + std::to_string(static_cast<long>(::getpid())) + "_";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + randomSuffix();
    const int fd = createNewFile(name);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken (by anything): another name
      return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
      const int error = errno;
      ::close(fd);
      ::unlink(name.c_str());
      errno = error;
      return nullptr;
    }
    temporary = name;
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

bool replaceWithTemporary(const std::string& temporary, const std::string& path, std::string& why) {
  why = refusal(path);
  if (why.empty() && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  const int error = errno;
  removeTemporary(temporary);
  errno = error;
  return false;
}

wholeWrite_t writeWholeFile(const std::string& path, const void* data, size_t size, std::string& why) {
  std::string temporary;
  std::FILE* f = createTemporaryFor(path, temporary, why);
  if (!f) return wholeWrite_t::kNotOpened;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  ok = !std::ferror(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    removeTemporary(temporary);
    return wholeWrite_t::kNotWritten;
  }
  return replaceWithTemporary(temporary, path, why) ? wholeWrite_t::kDone : wholeWrite_t::kNotReplaced;
}

void removeTemporary(const std::string& temporary) {
  if (!temporary.empty()) ::unlink(temporary.c_str());
}

}  // namespace dravcore
