// The I/O plug-in's frame: its log channels bound to the host log while the library
// loads, and the load and unload entry points.
#include "node_support/node_helpers.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_nodes.h"

using namespace XSI;

namespace {

// Runs while the library loads, before the host calls any export: the six channels of this
// library's framework copy get the prefix "[VLX][VDB]" and sinks that write to the host log.
struct installHostLogSinks {
  installHostLogSinks() { vlx::bindLogChannelsToHost("[VLX][VDB]"); }
};
const installHostLogSinks g_installHostLogSinks;

}  // namespace

VLX_EXPORT CStatus XSILoadPlugin(PluginRegistrar& reg) {
  // The framework copy in this library is built for AVX, like the main plug-in.
  if (!__builtin_cpu_supports("avx")) {
    Application().LogMessage("[VLX][VDB]: This processor has no AVX; the plug-in cannot run", SeverityError);
    return CStatus::Fail;
  }
  openvdb::initialize();
  reg.PutName("VdbPorter");
  reg.PutVersion(1, 0);
  reg.PutAuthor("Vortalis developers");
  reg.PutEmail("dev@vortalis.invalid");
  reg.PutURL("https://vortalis.invalid");
  VLX_FieldIO_Register(reg);
  VLX_PackedVDBIO_Register(reg);
  return CStatus::OK;
}

// Only logs: OpenVDB stays initialised and the thread pool is left to the library's unload.
VLX_EXPORT CStatus XSIUnloadPlugin(const PluginRegistrar& reg) {
  Application().LogMessage(reg.GetName() + " has been unloaded.", SeverityVerbose);
  return CStatus::OK;
}
