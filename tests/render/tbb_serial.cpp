// Under ThreadSanitizer, OpenVDB's internal TBB tasks (grid reading and destruction) run on
// the calling thread only: the TBB library is not instrumented, so its task hand-offs would
// be reported as races. The render threads of the stand-in are unaffected.
#if defined(__SANITIZE_THREAD__)
#include <oneapi/tbb/global_control.h>

namespace {
const tbb::global_control g_serialTbb(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace
#endif
