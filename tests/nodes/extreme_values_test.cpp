// Extreme values on the numeric ports of every node of the example scenes: each node type,
// as wired in the first example that uses it, gets each value of a table on each of its
// numeric inputs (each element of an array port), one case at a time, and the scene's first
// frame is evaluated. Every evaluation must return (a watchdog only catches hangs), Status
// outputs stay 0 or 1, and a NaN or an infinity on a float port is never taken silently.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scene.h"
#include "xsi/host_runtime.h"

using namespace XSI;

namespace {

// Scenes that write no files, in the order their node types are taken.
const char* const kScenes[] = {"fields.json",    "noise.json",  "particles.json",
                               "sdf_stamp.json", "advect.json", "vorticity_cascade.json",
                               "fieldops.json"};

const float kFloats[] = {0.0f,
                         -1.0f,
                         std::numeric_limits<float>::lowest(),
                         FLT_MAX,
                         std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
const int32_t kInts[] = {0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};

// Longest time one case may take before it counts as a hang.
constexpr auto kHangAfter = std::chrono::seconds(120);

// Aborts the test program, naming the case, when a case does not finish in time.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_);
    name_ = name;
    deadline_ = std::chrono::steady_clock::now() + kHangAfter;
    armed_ = true;
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(m_);
    armed_ = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stop_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "hang: %s did not finish in %lld s\n", name_.c_str(),
                     static_cast<long long>(kHangAfter.count()));
        std::abort();
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false, armed_ = false;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

struct LoadedPlugins {
  std::map<std::string, std::unique_ptr<Host::Plugin>> byPath;
  std::vector<Host::Plugin*> For(const std::vector<std::string>& paths) {
    std::vector<Host::Plugin*> out;
    for (const std::string& p : paths) {
      auto& slot = byPath[p];
      if (!slot) {
        std::string error;
        slot = Host::Plugin::Open(p, error);
        EXPECT_TRUE(slot) << error;
        if (!slot) return {};
        EXPECT_TRUE(slot->Load().Succeeded()) << p;
      }
      out.push_back(slot.get());
    }
    return out;
  }
};

// One override: element `element` of input `port` of node `node` (-1: a single value).
struct Override {
  std::string node;
  uint32_t port;
  int element;
  Host::PortValue value;
  std::string label;
  bool parameter;  // not a data port
};

bool isNumeric(uint32_t type) { return type == DataFloat || type == DataLong || type == DataVector3; }

// Ports that carry data (points, particles, per-point attributes) rather than parameters: a
// NaN there is the data's own value.
bool isDataPort(const std::string& name) {
  static const std::set<std::string> kData = {
      "DirectVertexVelocity", "ScalarAttributesValue", "VectorAttributesValue", "Position",    "PointPositionArray",
      "PointRadiusArray",     "PointDataArray",        "PointPosition",         "PointRadius", "PointData"};
  return kData.count(name) != 0;
}

// Parameters read only for outputs the scenes do not pull (the voxel lists).
bool unreadByTheScenes(const std::string& where) { return where.rfind("VLX_GetFieldData.MinValueFilter", 0) == 0; }

// The value of one case: the scene's value (or the port's default) with one element replaced.
Host::PortValue withElement(const Host::PortValue& base, int element, uint32_t type, float f, int32_t i) {
  if (type == DataLong) {
    if (element < 0) return Host::Single(i);
    std::vector<int32_t> v;
    for (uint32_t j = 0; j < base.subs[0].count; ++j) v.push_back(Host::ElementOf<int32_t>(base, 0, j));
    v[static_cast<size_t>(element)] = i;
    return Host::Array(v);
  }
  if (type == DataVector3) return Host::Single(CVector3f(f, f, f));
  if (element < 0) return Host::Single(f);
  std::vector<float> v;
  for (uint32_t j = 0; j < base.subs[0].count; ++j) v.push_back(Host::ElementOf<float>(base, 0, j));
  v[static_cast<size_t>(element)] = f;
  return Host::Array(v);
}

class ExtremeValues : public ::testing::Test {
 protected:
  static std::string scenePath(const char* name) { return std::string(VLX_SOURCE_DIR) + "/examples/" + name; }

  // Builds the scene, applies its values and `o`, runs Init and the first frame. False when
  // the scene itself could not be built.
  bool runCase(const char* sceneName, const Override* o, std::vector<int32_t>& statuses) {
    vlxhost::Json doc;
    vlxhost::SceneHeader header;
    vlxhost::SceneErrors errors(sceneName);
    if (!vlxhost::ReadSceneHeader(scenePath(sceneName), std::string(VLX_BINARY_DIR) + "/lib/", doc, header, errors))
      return false;
    vlxhost::Scene scene;
    if (!vlxhost::BuildScene(doc, header, plugins_.For(header.pluginPaths), scene, errors)) return false;
    for (Host::NodeInstance* n : scene.graph.Nodes()) n->Init();
    for (const vlxhost::PortAssignment& a : scene.values) a.node->SetInput(a.port, a.source->At(header.frames.start));
    if (o) scene.graph.Find(o->node)->SetInput(o->port, o->value);
    scene.graph.SetTime(CTime(static_cast<double>(header.frames.start), header.frames.rate));
    for (const vlxhost::EvaluateTarget& t : scene.targets) {
      scene.graph.Pull(*t.node, t.port);
      if (t.node->Desc().FindPort(t.port)->name == "Status")
        statuses.push_back(Host::ElementOf<int32_t>(t.node->GetOutput(t.port), 0, 0));
    }
    const auto& nodes = scene.graph.Nodes();
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (*it)->Term();
    return true;
  }

  // The cases of every node type: the first instance of each type in the scenes above.
  std::vector<std::pair<const char*, Override>> cases() {
    std::vector<std::pair<const char*, Override>> out;
    std::set<std::string> seen;
    for (const char* sceneName : kScenes) {
      vlxhost::Json doc;
      vlxhost::SceneHeader header;
      vlxhost::SceneErrors errors(sceneName);
      EXPECT_TRUE(
          vlxhost::ReadSceneHeader(scenePath(sceneName), std::string(VLX_BINARY_DIR) + "/lib/", doc, header, errors));
      vlxhost::Scene scene;
      EXPECT_TRUE(vlxhost::BuildScene(doc, header, plugins_.For(header.pluginPaths), scene, errors)) << sceneName;
      for (Host::NodeInstance* n : scene.graph.Nodes()) {
        const std::string& type = n->Desc().name;
        if (type.rfind("VLX_", 0) != 0 || !seen.insert(type).second) continue;
        for (const Host::PortDesc& port : n->Desc().inputs) {
          if (!isNumeric(port.dataType)) continue;
          Host::PortValue base = Host::DefaultValueOf(port);
          for (const vlxhost::PortAssignment& a : scene.values)
            if (a.node == n && a.port == port.id) base = a.source->At(header.frames.start);
          const bool array = base.structure == StructArray && base.subs.size() == 1;
          const int elements = array ? static_cast<int>(base.subs[0].count) : 0;
          for (int e = array ? 0 : -1; e < elements; ++e) {
            const std::string where = type + "." + port.name + (e >= 0 ? "[" + std::to_string(e) + "]" : "");
            if (port.dataType == DataLong) {
              for (int32_t v : kInts)
                out.push_back({sceneName,
                               {n->Name(), port.id, e, withElement(base, e, DataLong, 0, v),
                                where + " = " + std::to_string(v), true}});
            } else {
              for (float v : kFloats)
                out.push_back({sceneName,
                               {n->Name(), port.id, e, withElement(base, e, port.dataType, v, 0),
                                where + " = " + std::to_string(v), !isDataPort(port.name)}});
            }
          }
        }
      }
    }
    return out;
  }

  LoadedPlugins plugins_;
};

// The cases are dealt round-robin to kShards tests, which ctest runs as programs of their own at
// once: the table is the longest single test of the suites, under the sanitizers most of all.
constexpr int kShards = 4;

class ExtremeValuesShard : public ExtremeValues, public ::testing::WithParamInterface<int> {};

TEST_P(ExtremeValuesShard, EveryNumericPortOfEveryNodeReturnsAndReports) {
  Host::SetLogEcho(nullptr);
  const auto all = cases();
  ASSERT_FALSE(all.empty());
  Watchdog watchdog;
  for (size_t i = static_cast<size_t>(GetParam()); i < all.size(); i += kShards) {
    const auto& [sceneName, o] = all[i];
    Host::ClearLog();
    watchdog.arm(o.label);
    std::vector<int32_t> statuses;
    ASSERT_TRUE(runCase(sceneName, &o, statuses)) << o.label;
    watchdog.disarm();
    for (int32_t s : statuses) EXPECT_TRUE(s == 0 || s == 1) << o.label << ": Status " << s;

    // A NaN or an infinity on a float parameter is never taken silently.
    const bool nonFinite = o.parameter && !unreadByTheScenes(o.label) &&
                           (o.label.find("= nan") != std::string::npos || o.label.find("= inf") != std::string::npos);
    if (nonFinite) {
      bool said = false;
      for (const auto& e : Host::GetLogEntries()) said = said || e.severity == 2 || e.severity == 4;
      EXPECT_TRUE(said) << o.label << ": no warning or error";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtremeValuesShard, ::testing::Range(0, kShards));

// Every node type of the scenes has cases in the table.
TEST_F(ExtremeValues, EveryNodeTypeOfTheScenesHasCases) {
  std::set<std::string> types;
  for (const auto& [sceneName, o] : cases()) types.insert(o.label.substr(0, o.label.find('.')));
  for (const char* t : {"VLX_NoiseScalar", "VLX_FieldMath", "VLX_GeometryToSDF", "VLX_StampParticlesScalar",
                        "VLX_AdvectField", "VLX_VorticityCascade", "VLX_ResizeField"})
    EXPECT_TRUE(types.count(t)) << t;
}

}  // namespace
