// Settings read from the environment: the number rule they share and the warning that names a
// value that cannot be read, once in a run.
#include "core_system/env_setting.h"

#include <cstdlib>
#include <string>

#include "core_system/logging.h"

namespace dravcore {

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
  const std::string line = std::string("[Settings]: ") + name + "=\"" + value + "\" cannot be read (" + expected +
                           "); " + usedInstead + " is used instead.";
  logWarning(line.c_str());
}

}  // namespace dravcore
