// The particle suites read the host log: the channels are bound to it as the main plug-in
// binds them while it loads.
#include "node_support/node_helpers.h"

namespace {
const bool kBoundToHost = (vlx::bindLogChannelsToHost("[VLX]"), true);
}  // namespace
