// The failure of a write through a temporary, and its text in a writer's line.
#include "core_system/file_failure.h"

#include <cstring>

namespace dravcore {

std::string fileFailure_t::text(const std::string& words, const std::string& tail) const {
  if (!refusal.empty()) return refusal + tail;
  return words + tail + (step == step_t::kCreate ? reasonText(error) : std::string());
}

std::string reasonText(int error) { return std::string(" (") + std::strerror(error) + ")"; }

}  // namespace dravcore
