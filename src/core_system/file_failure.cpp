// The failure of a write, and its text in a writer's line.
#include "core_system/file_failure.h"

#include <cstring>

namespace dravcore {

std::string fileFailure_t::text(const std::string& words, const std::string& tail) const {
  if (!refusal.empty()) return refusal + tail;
  const bool withReason =
      step == step_t::kCreate || ((step == step_t::kFolder || step == step_t::kWrite) && error != 0);
  return words + tail + (withReason ? std::string(" (") + std::strerror(error) + ")" : std::string());
}

}  // namespace dravcore
