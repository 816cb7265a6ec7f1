// The memory one node evaluation may plan to allocate, added up and checked against one limit.
#include "core_system/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core_system/env_setting.h"
#include "core_system/logging.h"

namespace dravcore {
namespace {

// Adds up the buffers one evaluation plans to allocate in memoryEstimate_t and compares the total
// with one process-wide limit. The limit is read on first use, from VLX_MEMORY_LIMIT or else from
// the machine. The machine's limit is the least of half the physical memory, the room left under
// the address-space limit, and every cgroup memory limit above the process.
// setEvaluationMemoryLimit replaces the limit, at least 1 MiB, and returns the old one. An
// estimate that overflows or gets a negative input is marked -1, and it then never fits.
constexpr int64_t kMiB = int64_t(1) << 20;

// The first line of a limit file: a whole number of bytes, or "max" (none: -1). -1 too when
// the file cannot be read.
int64_t readLimitFile(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  // "max" is the cgroup v2 word for no limit; a missing file, a trailing character or a value of 0
  // or below count as none too.
  if (!(in >> word) || word == "max") return -1;
  char* end = nullptr;
  errno = 0;
  const long long bytes = std::strtoll(word.c_str(), &end, 10);
  if (end == word.c_str() || *end != '\0' || errno == ERANGE || bytes <= 0) return -1;
  return bytes;
}

// The smaller of two limits, -1 standing for none.
int64_t tighter(int64_t a, int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// The smallest limit set on the group at `path` below `mount` or on any group above it.
int64_t groupChainLimit(const std::string& mount, std::string path, const char* file) {
  int64_t least = -1;
  for (;;) {
    least = tighter(least, readLimitFile(mount + path + (path.empty() || path.back() != '/' ? "/" : "") + file));
    if (path.empty() || path == "/") return least;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
}

int64_t halfOfPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  // When the page count or page size is unknown, the fallback is 8 GiB.
  if (pages <= 0 || pageSize <= 0) return int64_t(8) << 30;
  int64_t total = 0;
  if (__builtin_mul_overflow(int64_t(pages), int64_t(pageSize), &total)) return INT64_MAX / 2;
  return total / 2;
}

// n MiB, rounded up.
std::string mebibytes(int64_t bytes) { return std::to_string(bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0)); }

int64_t defaultLimit() { return memoryLimitFromSetting(environmentSetting("VLX_MEMORY_LIMIT"), machineMemoryLimit()); }

std::atomic<int64_t>& limit() {
  // Read once, on the first call, from the environment and /proc; later changes in either go
  // unseen.
  static std::atomic<int64_t> value{defaultLimit()};
  return value;
}

}  // namespace

int64_t addressSpaceLimit() {
  struct rlimit r;
  // The soft limit counts; an unlimited one, or one above INT64_MAX, is none (-1).
  if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return r.rlim_cur > static_cast<rlim_t>(INT64_MAX) ? -1 : static_cast<int64_t>(r.rlim_cur);
}

int64_t cgroupMemoryLimit(const std::string& procSelfCgroup, const std::string& mountRoot) {
  std::istringstream lines(procSelfCgroup);
  std::string line;
  int64_t least = -1;
  while (std::getline(lines, line)) {
    // "<id>:<controllers>:<path>"
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    // A cgroup v2 line is "0::<path>", read at memory.max under the mount. A v1 line lists
    // "memory" among its controllers, as in "4:memory,cpu:/x", read at
    // <mount>/memory/x/memory.limit_in_bytes.
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      least = tighter(least, groupChainLimit(mountRoot, path, "memory.max"));
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ','))
      if (name == "memory")
        least = tighter(least, groupChainLimit(mountRoot + "/memory", path, "memory.limit_in_bytes"));
  }
  return least;
}

int64_t mappedBytes(const std::string& procSelfStatus) {
  std::istringstream lines(procSelfStatus);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 7, "VmSize:") != 0) continue;
    std::istringstream fields(line.substr(7));
    long long kib = -1;
    std::string unit;
    // The value is in kB. "VmSize:  1024 kB" gives 1048576 bytes; any other unit, or a count whose
    // shift would overflow, gives -1.
    if (!(fields >> kib >> unit) || unit != "kB" || kib < 0 || kib > (INT64_MAX >> 10)) return -1;
    return static_cast<int64_t>(kib) << 10;
  }
  return -1;
}

int64_t processMappedBytes() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return mappedBytes(text.str());
}

int64_t addressSpaceRoom() {
  const int64_t limit = addressSpaceLimit();
  if (limit < 0) return -1;
  const int64_t mapped = processMappedBytes();
  // The pools may yet start threads whose stacks take up to an eighth of the limit.
  const int64_t left = (mapped < 0 ? limit : limit - mapped) - limit / 8;
  return left > limit / 8 ? left : limit / 8;
}

int64_t machineMemoryLimit() {
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  // Half the physical memory is always a value, so the machine's limit is never none.
  return tighter(tighter(halfOfPhysicalMemory(), addressSpaceRoom()), cgroupMemoryLimit(text.str(), "/sys/fs/cgroup"));
}

bool parseMemoryLimit(const char* text, int64_t& bytes) {
  int64_t count = 0;
  const char* end = nullptr;
  // The digits are read by the shared setting rule, then an optional M, G or T in either case, and
  // nothing else. "512" gives 512 MiB, "3g" gives 3 << 30 bytes, and "0" or "5 G" are refused.
  if (!readSettingNumber(text, count, end) || count < 1) return false;
  int shift = 20;  // MiB
  const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(*end)));
  if (unit == 'G') shift = 30;
  if (unit == 'T') shift = 40;
  if (unit == 'M' || unit == 'G' || unit == 'T') ++end;
  if (*end != '\0' || count > (INT64_MAX >> shift)) return false;
  bytes = count << shift;
  return true;
}

int64_t memoryLimitFromSetting(const char* setting, int64_t machineLimit) {
  int64_t bytes = 0;
  // An unset variable stays silent; an unreadable one is named once in a run, and the machine's
  // limit is used.
  if (!setting) return machineLimit;
  if (parseMemoryLimit(setting, bytes)) return bytes;
  const std::string instead = "the machine's limit of " + mebibytes(machineLimit) + " MiB";
  warnUnreadableSetting("VLX_MEMORY_LIMIT", setting,
                        "a whole number above 0 of MiB, alone or followed by M, or of GiB or TiB followed by G or T",
                        instead.c_str());
  return machineLimit;
}

int64_t evaluationMemoryLimit() { return limit().load(std::memory_order_relaxed); }

int64_t setEvaluationMemoryLimit(int64_t bytes) {
  // A limit under 1 MiB is raised to 1 MiB; the previous limit is returned so a caller can put it
  // back.
  return limit().exchange(bytes < kMiB ? kMiB : bytes, std::memory_order_relaxed);
}

memoryEstimate_t& memoryEstimate_t::add(int64_t count, int64_t elements, int64_t elementBytes) {
  int64_t perBuffer = 0, all = 0;
  // Adds count * elements * elementBytes; add(3, 1000, 8) adds 24000. Once -1, the total stays -1
  // for every later add.
  if (m_bytes < 0 || count < 0 || elements < 0 || elementBytes < 0 ||
      __builtin_mul_overflow(elements, elementBytes, &perBuffer) || __builtin_mul_overflow(perBuffer, count, &all) ||
      __builtin_add_overflow(m_bytes, all, &m_bytes))
    m_bytes = -1;
  return *this;
}

bool memoryEstimate_t::withinLimit() const { return m_bytes >= 0 && m_bytes <= evaluationMemoryLimit(); }

std::string memoryEstimate_t::limitMessage(const char* tag) const {
  const std::string need = m_bytes < 0 ? std::string("more than 2^63 bytes") : mebibytes(m_bytes) + " MiB";
  return std::string(tag) + ": One evaluation needs " + need + ", above the memory limit of " +
         mebibytes(evaluationMemoryLimit()) + " MiB (VLX_MEMORY_LIMIT)!";
}

// A refusal is written on the error channel, so it also raises errorLineCount.
bool memoryEstimate_t::check(const char* tag) const {
  if (withinLimit()) return true;
  logError(limitMessage(tag).c_str());
  return false;
}

}  // namespace dravcore
