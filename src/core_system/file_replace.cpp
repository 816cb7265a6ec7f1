#include "core_system/file_replace.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace dravcore {

std::string temporaryPathFor(const std::string& path) {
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
