// Whole files replaced in one step through a temporary, and the reason text of a failed open.
#include "core_system/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dravcore {

namespace {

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

// Gives the open file `fd` the owner, group and mode of `old`. The owner is given back only
// where the system lets the user (root), the group where the user belongs to it; the mode
// is set last, as a change of owner clears the set-id bits.
void keepOwnerAndMode(int fd, const struct stat& old) {
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  [[maybe_unused]] const int moded = ::fchmod(fd, old.st_mode & 07777);
}

}  // namespace

int createNewFile(const std::string& name, mode_t mode) {
  // O_EXCL with O_CREAT already refuses a link; O_NOFOLLOW says so once more.
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::FILE* createTemporaryFor(const std::string& path, std::string& temporary, std::string& why) {
  temporary.clear();
  why = refusal(path);
  if (!why.empty()) return nullptr;
  // A file that is there is replaced only when the user may write it, and keeps its mode and
  // owner; until then the temporary is the user's alone.
  struct stat old;
  const bool replacing = ::lstat(path.c_str(), &old) == 0;
  if (!replacing && errno != ENOENT) return nullptr;  // a name too long, a folder not searchable, ...
  if (replacing && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return nullptr;
  const std::string pid = std::to_string(static_cast<long>(::getpid()));
  std::string stem = path + ".tmp" + pid + "_";
  bool shortStem = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + randomSuffix();
    const int fd = createNewFile(name, replacing ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken (by anything): another name
      if (errno == ENAMETOOLONG && !shortStem) {
        // The final name is legal but too long to carry the suffix: a short name in its folder.
        const size_t slash = path.rfind('/');
        stem = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "vlx.tmp" + pid + "_";
        shortStem = true;
        continue;
      }
      return nullptr;
    }
    if (replacing) keepOwnerAndMode(fd, old);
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

std::string reasonText(int error) { return std::string(" (") + std::strerror(error) + ")"; }

void removeTemporary(const std::string& temporary) {
  const int error = errno;  // the failure's reason stays for the caller's line
  if (!temporary.empty()) ::unlink(temporary.c_str());
  errno = error;
}

}  // namespace dravcore
