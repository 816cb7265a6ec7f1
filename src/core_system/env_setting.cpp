#include "core_system/env_setting.h"

#include <cstdlib>
#include <string>

#include "core_system/logging.h"

namespace dravcore {

const char* environmentSetting(const char* name) { return std::getenv(name); }

void warnUnreadableSetting(const char* name, const char* value, const char* expected, const char* usedInstead) {
  const std::string line = std::string("[Settings]: ") + name + "=\"" + value + "\" cannot be read (" + expected +
                           "); " + usedInstead + " is used instead.";
  logWarning(line.c_str());
}

}  // namespace dravcore
