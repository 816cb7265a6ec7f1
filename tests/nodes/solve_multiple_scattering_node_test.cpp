// VLX_SolveMultipleScattering through the host: the inputs that leave the Null output (with
// or without their warning), the graph it builds, and that graph's solve filling the maps.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "nodes/node_registry.h"
#include "tests/nodes/host_log.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore::mediums;
using dravcore::avxsf;
using dravcore::fieldStream_t;
using dravcore::mediumStream_t;

// The three callbacks the host calls on the node instance built in SetUp: Init, Evaluate for each
// output request, and Term on teardown.
VLX_EXPORT CStatus VLX_SolveMultipleScattering_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_SolveMultipleScattering_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_SolveMultipleScattering_Term(CRef& in_ctxt);

namespace {

using vlxtest::logged;

// Input port indices in the order connect fills them; kOut is the output port that evaluate
// requests and reads.
constexpr uint32_t kBypass = 0, kInts = 1, kFloats = 2, kStrings = 3, kAbsorption = 4, kLight = 5, kScatter = 6,
                   kFields = 7, kOut = 200;

// Each test gets a fresh registrar and node, six empty field streams, and three colour mediums:
// absorption from an 8^3 density of 0.25, light constant (1, 2, 3), and scattering constant 0.5.
class SolveMultipleScatteringNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    // The node must be registered before FindNode can look it up for the NodeInstance below.
    VLX_SolveMultipleScattering_Register(registrar_->Sdk());
    for (auto& f : fields_) f = std::make_unique<fieldStream_t>();
    density_ = std::make_shared<dravcore::fieldGrid_t>();
    density_->resize(0.5f, 0, 0, 0, 8, 8, 8, 2);
    for (int64_t v = 0; v < density_->topology.count; ++v) density_->data.data[v] = 0.25f;
    setColourMedium(absorption_, create<md1FieldtoRGB_t>(density_, dravcore::vec3_t<float>(1.0f)));
    setColourMedium(light_, create<mdVectorConstant_t>(1.0f, 2.0f, 3.0f));
    setColourMedium(scatter_, create<mdVectorConstant_t>(0.5f, 0.5f, 0.5f));
    node_ = std::make_unique<Host::NodeInstance>(
        "mscatter", *registrar_->FindNode("VLX_SolveMultipleScattering"),
        Host::NodeCallbacks{VLX_SolveMultipleScattering_Init, VLX_SolveMultipleScattering_Evaluate,
                            VLX_SolveMultipleScattering_Term});
    // An ASSERT in SetUp ends the test here, so the cases never run against a node whose Init
    // failed.
    ASSERT_TRUE(node_->Init().Succeeded());
  }
  // Term runs only if a test did not already reset the node, and any fault the host recorded
  // during the test fails it.
  void TearDown() override {
    if (node_) {
      EXPECT_TRUE(node_->Term().Succeeded());
    }
    node_.reset();
    EXPECT_TRUE(Host::GetFaults().empty());
  }
  // Every input is set on each call, so one case never inherits ports from the previous one; only
  // the first `fields` of the six streams are passed.
  void connect(std::vector<float> floats, int fields, const mediumStream_t* absorption, const mediumStream_t* light) {
    node_->SetInput(kBypass, Host::Single<bool>(false));
    node_->SetInput(kInts, Host::Array<int32_t>({}));
    node_->SetInput(kFloats, Host::Array<float>(floats));
    node_->SetInput(kStrings, Host::Array<CString>({}));
    node_->SetInput(kAbsorption, Host::CustomPointer(absorption));
    node_->SetInput(kLight, Host::CustomPointer(light));
    node_->SetInput(kScatter, Host::CustomPointer(&scatter_));
    std::vector<const void*> f;
    for (int k = 0; k < fields; ++k) f.push_back(fields_[k].get());
    node_->SetInput(kFields, Host::CustomPointerArray(f));
  }
  // Reads element (0, 0) of the output as a medium stream and returns its colour root, or null
  // when the output holds no stream.
  const mdVectorBase_t* evaluate() {
    EXPECT_TRUE(node_->Evaluate(kOut).Succeeded());
    auto* s = static_cast<const mediumStream_t*>(Host::CustomPointerOf(node_->GetOutput(kOut), 0, 0));
    return s ? s->colourRoot() : nullptr;
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  std::shared_ptr<dravcore::fieldGrid_t> density_;
  mediumStream_t absorption_{mediumStream_t::kColour}, light_{mediumStream_t::kColour},
      scatter_{mediumStream_t::kColour}, empty_{mediumStream_t::kColour};
  // Six streams let the cases pass four, five or six fields.
  std::unique_ptr<fieldStream_t> fields_[6];
};

// Distances 0, maxBlend 0, absorption scale 0, no smoothing, voxel 0.5.
std::vector<float> params(float voxel = 0.5f) { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, voxel}; }

}  // namespace

TEST_F(SolveMultipleScatteringNode, InputsThatMakeNoGraphGiveTheNullOutput) {
  // params() gives eleven floats, so these are one short and one over.
  std::vector<float> ten = params(), twelve = params();
  ten.pop_back();
  twelve.push_back(0.0f);
  const struct {
    const char* name;
    std::vector<float> floats;
    int fields;
    const mediumStream_t* absorption;
    const mediumStream_t* light;
    const char* warning;
  } cases[] = {
      {"10 floats", ten, 5, &absorption_, &light_, nullptr},
      {"12 floats", twelve, 5, &absorption_, &light_, nullptr},
      {"4 fields", params(), 4, &absorption_, &light_, "No field to store light map to!"},
      {"6 fields", params(), 6, &absorption_, &light_, "No field to store light map to!"},
      {"absorption and light without extent", params(), 5, &light_, &light_, nullptr},
      {"an empty root", params(), 5, &empty_, &light_, nullptr},
  };
  // Each case clears the log, then expects the Null root and either its warning or no message
  // tagged "[Node:MScatter]" at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host::ClearLog();
    connect(c.floats, c.fields, c.absorption, c.light);
    const mdVectorBase_t* root = evaluate();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kind(), kVectorNull);
    EXPECT_EQ(logged(c.warning ? c.warning : "[Node:MScatter]"), c.warning != nullptr);
  }
  // Bypass after a good graph.
  connect(params(), 5, &absorption_, &light_);
  // The node first builds a real graph, so the Null that follows comes from bypass and not from a
  // refused input.
  ASSERT_EQ(evaluate()->kind(), k3Scalar2Vector);
  node_->SetInput(kBypass, Host::Single<bool>(true));
  EXPECT_EQ(evaluate()->kind(), kVectorNull);
}

// The graph: three channels over the five fields; voxel 0 means 0.001 (checked on a voxel
// size that gives a small grid). Its solve fills each result map with light x scattering.
TEST_F(SolveMultipleScatteringNode, TheGraphSolvesEachChannelIntoItsMap) {
  // At 0.001 the maps of this box are far beyond any memory: the default limit refuses them
  // before anything is built; without a limit the graph shows the size it would have used.
  connect(params(0.0f), 5, &absorption_, &light_);
  EXPECT_EQ(evaluate()->kind(), kVectorNull);
  EXPECT_TRUE(logged("[Node:MScatter]: One evaluation needs "));
  // The setter returns the previous limit; restoring it at once keeps later evaluations under the
  // default limit.
  const int64_t limit = dravcore::setEvaluationMemoryLimit(INT64_MAX);
  const mdVectorBase_t* zeroVoxel = evaluate();
  dravcore::setEvaluationMemoryLimit(limit);
  ASSERT_EQ(zeroVoxel->kind(), k3Scalar2Vector);
  // The scattering medium is input 0 of the three-scalar-to-vector root; its voxel shows the 0.001
  // used in place of 0.
  EXPECT_EQ(
      static_cast<const mdMultipleScattering*>(static_cast<const md3Scalar2Vector*>(zeroVoxel)->input(0))->voxel(),
      0.001f);

  connect(params(), 5, &absorption_, &light_);
  const mdVectorBase_t* root = evaluate();
  ASSERT_EQ(root->kind(), k3Scalar2Vector);
  ASSERT_TRUE(root->isValid());
  mdVectorBase_t* graph = root->clone();
  ASSERT_NE(graph, nullptr);
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(4);
  std::atomic<int> returned{0};
  // prepare runs once on each of the four pool threads, and the counter checks that all four
  // returned before the maps are read.
  EXPECT_TRUE(pool.runOnAllThreads([&] {
    graph->prepare();
    returned.fetch_add(1);
  }));
  pool.stop();
  EXPECT_EQ(returned.load(), 4);
  // Light times scattering: (1, 2, 3) x 0.5 gives 0.5, 1.0 and 1.5 at a voxel inside the box.
  const float want[3] = {0.5f, 1.0f, 1.5f};
  for (int c = 0; c < 3; ++c) {
    const dravcore::fieldGrid_t& map = *fields_[c]->field;
    ASSERT_FALSE(map.empty());
    EXPECT_FLOAT_EQ(map.at(3, 3, 3), want[c]) << "channel " << c;
  }
  // Density 0.25 times the unit colour leaves 0.25 in the fourth stream.
  EXPECT_FLOAT_EQ(fields_[3]->field->at(3, 3, 3), 0.25f);  // the shared absorption map, last channel
  // Sampling eight lanes at (1.5, 1.5, 1.5): the z lane reads the third channel, so it expects
  // 1.5.
  const dravcore::vec3_t<avxsf> p(avxsf(1.5f));
  EXPECT_FLOAT_EQ(graph->sample8(p).z[0], 1.5f);
  // The clone is released with destroy once its maps have been checked.
  destroy(graph);
}
