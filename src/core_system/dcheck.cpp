// The failure report of an invariant check in the checked builds: place, condition, operands.
#include "core_system/dcheck.h"

#include <cstdio>
#include <cstdlib>

#if defined(VLX_DCHECK_ENABLED) && VLX_DCHECK_ENABLED

namespace dravcore {
namespace dcheck {

void fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s %s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace dcheck
}  // namespace dravcore

#endif
