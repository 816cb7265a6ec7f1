// Helpers of the host tests: node definitions with a probe Evaluate, and running vlxhost as a
// separate process (temporary folders: tests/common/scratch_dir.h).
#pragma once

#include <xsi/host_runtime.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/common/scratch_dir.h"

namespace hosttest {

// A node definition named `name` with port group 100 and custom type "T_Ref"; `ports` adds the
// ports. Fails the test on a failed definition step.
XSI::Host::NodeDesc MakeNode(const std::string& name,
                             const std::function<void(XSI::ICENodeDef&)>& ports);

// Callbacks whose Evaluate runs the current probe.
using Probe = std::function<XSI::CStatus(XSI::ICENodeContext&)>;
XSI::Host::NodeCallbacks ProbeCallbacks();
void SetProbe(Probe probe);

// Evaluates `port` of a fresh instance of `desc` with `inputs` set, running `probe` as Evaluate.
XSI::Host::PortValue EvaluateWith(
    const XSI::Host::NodeDesc& desc,
    const std::vector<std::pair<uint32_t, XSI::Host::PortValue>>& inputs, uint32_t port,
    Probe probe);

// Silences the host's echoes and clears what it recorded, for the test's lifetime.
class QuietHost {
 public:
  QuietHost();
  ~QuietHost();
};

struct RunResult {
  int status = -1;  // exit status
  std::string out, err;
};
// Runs vlxhost with `args` after the shell commands `shellPrefix` (limits, say).
RunResult RunVlxhost(const std::vector<std::string>& args, const std::string& shellPrefix = "");

bool Contains(const std::string& text, const std::string& part);

}  // namespace hosttest
