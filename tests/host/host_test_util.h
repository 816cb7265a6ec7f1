// Helpers of the host tests: node definitions with a probe Evaluate, temporary folders, and
// running vlxhost as a separate process.
#pragma once

#include <xsi/host_runtime.h>

#include <functional>
#include <string>
#include <vector>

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

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return mPath; }
  // Writes `text` to Path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string mPath;
};

struct RunResult {
  int status = -1;  // exit status
  std::string out, err;
};
RunResult RunVlxhost(const std::vector<std::string>& args);

bool Contains(const std::string& text, const std::string& part);

}  // namespace hosttest
