// A file written under a temporary name, in a folder opened once, and renamed when complete.
#include "core_system/temporary_file.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core_system/temporaries_in_flight.h"

namespace dravcore {

namespace {

constexpr size_t kRandomLetters = 12;
constexpr int kAttempts = 100;

// Twelve letters and digits (71 bits) from the system's random source; where it gives
// nothing, from a mix of the clock, the process and a counter. Allocates nothing.
void randomLetters(char* out) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[kRandomLetters];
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
  for (size_t i = 0; i < kRandomLetters; ++i) out[i] = kDigits[bytes[i] % 62];
}

// Empty when `st` (from a successful stat) is a regular file that may be replaced; otherwise
// what `shown` is.
std::string refusal(const std::string& shown, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::string();
  const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
  return shown + " is " + what + "; only a regular file is replaced, it is left as it is";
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

// Creates a new file in `folder` under a fresh name of `stem` (else of `shortStem` once the
// name is too long) and random letters, written into `name`; its descriptor, or -1 with
// errno. Allocates nothing: it runs while a place among the temporaries in flight is filled.
int createUnderFreshName(int folder, const std::string& stem, const std::string& shortStem, mode_t mode,
                         char (&name)[kInFlightNameBytes]) {
  const std::string* current = &stem;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int error = ENAMETOOLONG;
    if (current->size() + kRandomLetters < sizeof name) {
      std::memcpy(name, current->data(), current->size());
      randomLetters(name + current->size());
      name[current->size() + kRandomLetters] = '\0';
      const int fd = createNewFile(folder, name, mode);
      if (fd >= 0) return fd;
      error = errno;
    }
    if (error == EEXIST) continue;  // taken (by anything): another name
    if (error == ENAMETOOLONG && current != &shortStem) {
      // The final name is legal but too long to carry the suffix: a short name in its folder.
      current = &shortStem;
      continue;
    }
    errno = error;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int createNewFile(int folder, const char* name, mode_t mode) {
  // O_EXCL with O_CREAT already refuses a link; O_NOFOLLOW says so once more.
  return ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

CTemporaryFile::~CTemporaryFile() { release(); }

std::FILE* CTemporaryFile::create(const std::string& path) {
  release();
  m_failure = fileFailure_t();
  // The folder, opened once (following links, as any path is); the names stay in it.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  m_final = slash == std::string::npos ? path : path.substr(slash + 1);
  if (m_final.empty()) m_final = ".";  // a path that ends in '/' names its folder
  m_shownFinal = path;
  m_folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (m_folder < 0) {
    fail(fileFailure_t::step_t::kCreate);
    return nullptr;
  }

  // A file that is there is replaced only when the user may write it, and keeps its mode and
  // owner; until then the temporary is the user's alone.
  struct stat old;
  const bool replacing = ::fstatat(m_folder, m_final.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  std::string refused = replacing ? refusal(path, old) : std::string();
  if (!refused.empty() ||
      (!replacing && errno != ENOENT) ||  // a refusal, a name too long, a folder not searchable, ...
      (replacing && ::faccessat(m_folder, m_final.c_str(), W_OK, AT_EACCESS) != 0)) {
    fail(fileFailure_t::step_t::kCreate, std::move(refused));
    return nullptr;
  }

  const std::string pid = std::to_string(static_cast<long>(::getpid()));
  const std::string stem = m_final + ".tmp" + pid + "_", shortStem = "vlx.tmp" + pid + "_";
  char name[kInFlightNameBytes];
  int fd = -1;
  {
    // From the place's taking to its owning no handler may run in this thread; one running in
    // another waits for the place, so the temporary cannot be made unseen.
    const CTerminationSignalsHeld held;
    m_place = takeInFlightPlace();
    fd = createUnderFreshName(m_folder, stem, shortStem, replacing ? 0600 : 0666, name);
    if (fd >= 0) ownInFlightPlace(m_place, m_folder, name);
  }
  if (fd < 0) {
    fail(fileFailure_t::step_t::kCreate);
    return nullptr;
  }
  m_name = name;
  m_path = prefix + m_name;
  if (replacing) keepOwnerAndMode(fd, old);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail(fileFailure_t::step_t::kCreate);
  }
  return f;
}

bool CTemporaryFile::commit() {
  m_failure = fileFailure_t();
  if (m_name.empty()) {
    errno = EBADF;
    fail(fileFailure_t::step_t::kRename);
    return false;
  }
  struct stat st;
  std::string refused;
  if (::fstatat(m_folder, m_final.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) refused = refusal(m_shownFinal, st);
  if (refused.empty() && ::renameat(m_folder, m_name.c_str(), m_folder, m_final.c_str()) == 0) {
    m_name.clear();  // committed: nothing to remove
    release();
    return true;
  }
  fail(fileFailure_t::step_t::kRename, std::move(refused));
  return false;
}

void CTemporaryFile::fail(fileFailure_t::step_t step, std::string refused) {
  m_failure.step = step;
  m_failure.error = refused.empty() ? errno : 0;
  m_failure.refusal = std::move(refused);
  release();
}

void CTemporaryFile::release() {
  const int error = errno;  // the failure's reason stays for the caller's line
  if (!m_name.empty()) ::unlinkat(m_folder, m_name.c_str(), 0);
  // A place a handler has taken keeps its folder open: the process is ending.
  const bool left = m_place < 0 || leaveInFlightPlace(m_place);
  if (m_folder >= 0 && left) ::close(m_folder);
  m_folder = -1;
  m_place = -1;
  m_name.clear();
  m_path.clear();
  errno = error;
}

}  // namespace dravcore
