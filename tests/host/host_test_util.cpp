// Helpers of the host tests: probe node definitions and vlxhost run as a process.
#include "host_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hosttest {
namespace {

// A function-local static, so the probe exists on first use and one probe is shared by every node
// built with ProbeCallbacks; SetProbe overwrites it in place.
Probe& CurrentProbe() {
  static Probe probe;
  return probe;
}

// A plain function that can be stored in NodeCallbacks. It forwards to whatever probe is current
// when Evaluate runs, and an empty std::function throws std::bad_function_call when called.
XSI::CStatus ProbeEvaluate(XSI::ICENodeContext& ctx) { return CurrentProbe()(ctx); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wraps the text in single quotes for a POSIX shell and turns each embedded quote into '\''
// (close, escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

XSI::Host::NodeDesc MakeNode(const std::string& name,
                             const std::function<void(XSI::ICENodeDef&)>& ports) {
  // The node's name is given as both of its names.
  XSI::ICENodeDef def =
      XSI::Application().GetFactory().CreateICENodeDef(name.c_str(), name.c_str());
  EXPECT_TRUE(def.AddPortGroup(100, 1, 1, "").Succeeded());
  EXPECT_TRUE(def.DefineCustomType("T_Ref", "T_Ref", "test", 1, 2, 3).Succeeded());
  ports(def);
  // Dereferencing returns the description by value, so the node description outlives `def`.
  return *def.GetDesc();
}

XSI::Host::NodeCallbacks ProbeCallbacks() {
  XSI::Host::NodeCallbacks cb;
  cb.evaluate = ProbeEvaluate;
  return cb;
}

void SetProbe(Probe probe) { CurrentProbe() = std::move(probe); }

XSI::Host::PortValue EvaluateWith(
    const XSI::Host::NodeDesc& desc,
    const std::vector<std::pair<uint32_t, XSI::Host::PortValue>>& inputs, uint32_t port,
    Probe probe) {
  XSI::Host::NodeInstance node("probe", desc, ProbeCallbacks());
  for (const auto& [id, value] : inputs)
    EXPECT_TRUE(node.SetInput(id, value).Succeeded()) << "input " << id;
  // The probe is installed only around this one Evaluate and cleared right after. A later
  // evaluation then cannot run a lambda that captured this call's locals.
  SetProbe(std::move(probe));
  EXPECT_TRUE(node.Evaluate(port).Succeeded());
  SetProbe(nullptr);
  return node.GetOutput(port);
}

QuietHost::QuietHost() {
  // Echoes are turned off before capture is turned on. Log, faults and assert record are cleared
  // here and again in the destructor, so each test starts and leaves with them empty.
  XSI::Host::SetLogEcho(nullptr);
  XSI::Host::SetDiagnosticEcho(nullptr);
  XSI::Host::SetLogCapture(true);
  XSI::Host::ClearLog();
  XSI::Host::ClearFaults();
  XSI::Host::ResetAssertRecord();
}

QuietHost::~QuietHost() {
  XSI::Host::ClearLog();
  XSI::Host::ClearFaults();
  XSI::Host::ResetAssertRecord();
}

RunResult RunVlxhost(const std::vector<std::string>& args, const std::string& shellPrefix) {
  vlxtest::ScratchDir dir("vlxhost_run");
  // `shellPrefix` is pasted in unquoted so it can hold shell commands (a ulimit, say); only the
  // executable and each argument are quoted.
  std::string cmd = shellPrefix + ShellQuote(VLXHOST_EXE);
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  // Output and error streams go to files in the scratch folder and are read back after the shell
  // returns.
  cmd += " >" + dir.str() + "/out 2>" + dir.str() + "/err";
  RunResult r;
  int raw = std::system(cmd.c_str());
  // A run ended by a signal (WIFEXITED false) is reported as -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadAll(dir.str() + "/out");
  r.err = ReadAll(dir.str() + "/err");
  return r;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace hosttest
