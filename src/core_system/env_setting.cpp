// Settings read from the environment: the number rule they share and the warning that names a
// value that cannot be read, once in a run.
#include "core_system/env_setting.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_system/logging.h"

namespace dravcore {

namespace {

// What tells this process from every other on the machine while it runs: its id, the time it
// started (clock ticks since boot, /proc/self/stat's 22nd field) and its PID namespace (the
// inode of /proc/self/ns/pid). The id alone repeats across PID namespaces that share the
// network namespace, and with it the abstract socket space (the containers of one pod).
// "<pid>-<start>-<namespace>"; a part the system does not show is 0.
std::string processIdentity() {
  unsigned long long start = 0;
  if (std::FILE* f = std::fopen("/proc/self/stat", "r")) {
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // The fields after the command's name, which is in parentheses and may hold anything.
    if (const char* close = std::strrchr(text, ')')) {
      const char* field = close + 1;
      for (int i = 3; i <= 22 && *field; ++i) {
        while (*field == ' ') ++field;
        if (i == 22) start = std::strtoull(field, nullptr, 10);
        while (*field && *field != ' ') ++field;
      }
    }
  }
  struct stat ns {};
  const unsigned long long space = ::stat("/proc/self/ns/pid", &ns) == 0 ? ns.st_ino : 0;
  return std::to_string(getpid()) + "-" + std::to_string(start) + "-" + std::to_string(space);
}

// True for the first caller in this process with `key`. Each library of the process holds a
// copy of the core, so the mark cannot be a variable: it is a name in the abstract socket
// space that holds the process's identity, bound by the first caller and kept until the
// process ends (then the system releases it). True too where no socket can be made.
bool firstInProcess(const std::string& key) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "vlx-setting-" + processIdentity() + "-" + key;
  const size_t length = name.size() < sizeof(address.sun_path) - 1 ? name.size() : sizeof(address.sun_path) - 1;
  // sun_path[0] stays 0: an abstract name, no file.
  std::memcpy(address.sun_path + 1, name.data(), length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length)) ==
      0)
    return true;  // the descriptor stays open: it holds the name for the rest of the run
  const int error = errno;
  close(fd);
  return error != EADDRINUSE;
}

// The key of one value of a setting: its name and a 64-bit FNV-1a hash of the value.
std::string settingKey(const char* name, const char* value) {
  uint64_t hash = 14695981039346656037ull;
  for (const char* c = value; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(name) + "-" + hex;
}

}  // namespace

const char* environmentSetting(const char* name) { return std::getenv(name); }

bool readSettingNumber(const char* text, int64_t& value, const char*& end) {
  if (!text || *text < '0' || *text > '9') return false;
  int64_t n = 0;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; ++c)
    if (__builtin_mul_overflow(n, int64_t(10), &n) || __builtin_add_overflow(n, int64_t(*c - '0'), &n)) return false;
  value = n;
  end = c;
  return true;
}

void warnUnreadableSetting(const char* name, const char* value, const char* expected, const char* usedInstead) {
  if (!firstInProcess(settingKey(name, value))) return;
  const std::string line = std::string("[Settings]: ") + name + "=\"" + value + "\" cannot be read (" + expected +
                           "); " + usedInstead + " is used instead.";
  logWarning(line.c_str());
}

}  // namespace dravcore
