// The GeneralFluidSimulator node: its refusals (each with Status 1 and a reset), the reset when
// the time does not advance, the user-field rule, and a frame that runs and stamps its streams.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "solver/simulation_frame.h"
#include "solver/simulator_param_indices.h"
#include "solver/simulator_state.h"
#include "tests/nodes/host_log.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;
namespace gfsFloat = dravcore::gfsFloat;
namespace gfsInt = dravcore::gfsInt;

// Exercises the GeneralFluidSimulator node through the host. SetUp fills an integer pack of
// gfsInt::kCount entries and a float pack of gfsFloat::kCount entries with a working setup,
// connects fifteen factory streams and no user streams, and calls Init. evaluate() pushes both
// packs, sets the time and returns element 0 of output 200: 0 when the frame ran, 1 when it was
// refused. cache() reads the node's user data as gfsCache_t, so tests can inspect or poke solver
// state between frames. A parameterised suite applies one bad change per case and checks the
// status, the log line and the reset of lastTime to -DBL_MAX.
VLX_EXPORT CStatus VLX_GeneralFluidSimulator_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_GeneralFluidSimulator_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_GeneralFluidSimulator_Term(CRef& in_ctxt);

namespace {

using vlxtest::logged;

using namespace vlx::generalFluidSimulatorPorts;

class GeneralFluidSimulatorNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_GeneralFluidSimulator_Register(registrar_->Sdk());
    const Host::NodeDesc* desc = registrar_->FindNode("VLX_GeneralFluidSimulator");
    ASSERT_NE(desc, nullptr);
    node_ = std::make_unique<Host::NodeInstance>(
        "sim", *desc,
        Host::NodeCallbacks{VLX_GeneralFluidSimulator_Init, VLX_GeneralFluidSimulator_Evaluate,
                            VLX_GeneralFluidSimulator_Term});
    // Every entry starts at zero. Only the settings a frame needs are then filled in, so each
    // refusal case changes a single value against an otherwise valid pack.
    ints_.assign(gfsInt::kCount, 0);
    floats_.assign(gfsFloat::kCount, 0.0f);
    ints_[gfsInt::kDensity] = ints_[gfsInt::kTemperature] = 1;
    ints_[gfsInt::kPressureIterations] = 40;
    const float box[6] = {-1.0f, 0.0f, -1.0f, 1.0f, 2.0f, 1.0f};
    std::copy(box, box + 6, floats_.begin() + gfsFloat::kBoxMin);
    floats_[gfsFloat::kVoxel] = 0.125f;
    floats_[gfsFloat::kCfl] = 3.0f;
    floats_[gfsFloat::kFrameTime] = 1.0f / 24.0f;
    floats_[gfsFloat::kSpaceScale] = 1.0f;
    floats_[gfsFloat::kGravity] = 9.8f;
    floats_[gfsFloat::kTemperatureBuoyancy] = 1.0f;
    floats_[gfsFloat::kPressureTolerance] = 1e-3f;
    // Fifteen of the sixteen factory streams are connected. The Streams14 case shows that one
    // fewer is refused.
    setFactory(15);
    // Connects no user streams, with one integer 0 and one float 0. UserFieldsNeedMatchingCounts
    // replaces this with real user fields.
    setUser({}, {0}, {0.0f});
    ASSERT_TRUE(node_->Init().Succeeded());
  }
  // Term runs only while the node still holds user data.
  void TearDown() override {
    if (!node_->GetUserData().IsEmpty()) node_->Term();
  }

  // Connects the first n factory streams. With duplicateOf set, entry 3 is replaced by
  // factory_[duplicateOf], so one stream feeds two inputs; this needs n above 3.
  void setFactory(size_t n, int duplicateOf = -1) {
    std::vector<const void*> p;
    for (size_t k = 0; k < n; ++k) p.push_back(&factory_[k]);
    if (duplicateOf >= 0) p[3] = &factory_[duplicateOf];
    ASSERT_TRUE(node_->SetInput(kPortFactoryFields, Host::CustomPointerArray(p)).Succeeded());
  }
  void setUser(const std::vector<int>& streams, const std::vector<int32_t>& ints, const std::vector<float>& floats) {
    std::vector<const void*> p;
    for (int k : streams) p.push_back(&user_[k]);
    ASSERT_TRUE(node_->SetInput(kPortUserFields, Host::CustomPointerArray(p)).Succeeded());
    ASSERT_TRUE(node_->SetInput(kPortUserIntegers, Host::Array(ints)).Succeeded());
    ASSERT_TRUE(node_->SetInput(kPortUserFloats, Host::Array(floats)).Succeeded());
  }
  // The packs are re-sent on every call, so changes a test makes to ints_ or floats_ after SetUp
  // take effect at the next frame.
  int32_t evaluate(double frame) {
    node_->SetInput(kPortIntegers, Host::Array(ints_));
    node_->SetInput(kPortFloats, Host::Array(floats_));
    node_->SetTime(CTime(frame));
    EXPECT_TRUE(node_->Evaluate(200).Succeeded());
    return Host::ElementOf<int32_t>(node_->GetOutput(200), 0, 0);
  }
  // This is valid only while the node holds user data. It assumes that data is the gfsCache_t the
  // node created in Init.
  dravcore::gfsCache_t& cache() { return *static_cast<dravcore::gfsCache_t*>(node_->GetUserData().GetPointer()); }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  // Sixteen streams are kept so that setFactory can connect up to sixteen. SetUp uses fifteen.
  fieldStream_t factory_[16];
  fieldStream_t user_[3];
  std::vector<int32_t> ints_;
  std::vector<float> floats_;
};

TEST_F(GeneralFluidSimulatorNode, AFrameRunsStampsItsStreamsAndLogsItsLines) {
  const uint64_t before = factory_[0].changeStamp;
  EXPECT_EQ(evaluate(1), 0);
  EXPECT_FALSE(factory_[0].field->empty());
  // Sixteen voxels along x at voxel 0.125 cover 2 units, the width of the box set in SetUp.
  EXPECT_EQ(factory_[0].field->topology.nx, 16);
  EXPECT_NE(factory_[0].changeStamp, before);
  EXPECT_TRUE(logged("[GeneralFluidSimulator]: Advection substeps done ="));
  EXPECT_TRUE(logged("[GeneralFluidSimulator]: Total substeps done ="));
  // Fuel off: the fuel field is emptied; rest position off: the same.
  EXPECT_TRUE(factory_[5].field->empty());
  EXPECT_TRUE(factory_[12].field->empty());
}

// Each refusal on a fresh node: Status 1, its line, and the state reset.
class GeneralFluidSimulatorRefusal;
// name becomes the test-name suffix. change mutates the fixture before the frame. line must appear
// in the log; ASingleInteger only checks the fragment "not defined".
struct refusal_t {
  const char* name;
  void (*change)(GeneralFluidSimulatorRefusal& t);
  const char* line;
};

// Re-exposes the protected fixture members as public, so that the free lambdas in kRefusals can
// change them.
class GeneralFluidSimulatorRefusal : public GeneralFluidSimulatorNode, public ::testing::WithParamInterface<refusal_t> {
 public:
  using GeneralFluidSimulatorNode::floats_;
  using GeneralFluidSimulatorNode::ints_;
  using GeneralFluidSimulatorNode::node_;
  using GeneralFluidSimulatorNode::setFactory;
};

// Each entry breaks exactly one thing: too few streams, an integer or float pack of the wrong
// length, a non-positive or non-finite setting, one stream connected twice, or an integer port
// given as a single value.
const refusal_t kRefusals[] = {
    {"Streams14", [](GeneralFluidSimulatorRefusal& t) { t.setFactory(14); }, "Some of base channels are not defined"},
    {"Integers22", [](GeneralFluidSimulatorRefusal& t) { t.ints_.resize(22); },
     "Some of base attribute packs are invalid"},
    {"Floats1825", [](GeneralFluidSimulatorRefusal& t) { t.floats_.resize(1825); },
     "Some of base attribute packs are invalid"},
    {"Cfl0", [](GeneralFluidSimulatorRefusal& t) { t.floats_[gfsFloat::kCfl] = 0.0f; },
     "The CFL number must be positive and finite!"},
    {"NanSpaceScale", [](GeneralFluidSimulatorRefusal& t) { t.floats_[gfsFloat::kSpaceScale] = NAN; },
     "The space scale must be positive and finite!"},
    {"NegativeVoxel", [](GeneralFluidSimulatorRefusal& t) { t.floats_[gfsFloat::kVoxel] = -0.1f; },
     "The voxel size must be positive and finite!"},
    {"InfiniteFrameTime", [](GeneralFluidSimulatorRefusal& t) { t.floats_[gfsFloat::kFrameTime] = INFINITY; },
     "The frame time must be positive and finite!"},
    {"OneFieldTwice", [](GeneralFluidSimulatorRefusal& t) { t.setFactory(15, 7); },
     "The same field is connected to two inputs!"},
    {"ASingleInteger",
     [](GeneralFluidSimulatorRefusal& t) { t.node_->SetInput(kPortIntegers, Host::Single(int32_t(1))); },
     "not defined"},
};

// The log is cleared after the change, so only lines from this evaluation are searched.
TEST_P(GeneralFluidSimulatorRefusal, SetsStatusOneAndResets) {
  const refusal_t& c = GetParam();
  c.change(*this);
  Host::ClearLog();
  // evaluate() would re-send ints_ as an array and overwrite the single integer. This case
  // therefore pushes only the floats and the time by hand.
  if (std::string(c.name) == "ASingleInteger") {
    node_->SetInput(kPortFloats, Host::Array(floats_));
    node_->SetTime(CTime(1.0));
    ASSERT_TRUE(node_->Evaluate(200).Succeeded());
    EXPECT_EQ(Host::ElementOf<int32_t>(node_->GetOutput(200), 0, 0), 1);
  } else {
    EXPECT_EQ(evaluate(1), 1);
  }
  EXPECT_TRUE(logged(c.line));
  // Every refusal leaves lastTime at -DBL_MAX, the reset value, so the next accepted frame starts
  // fresh.
  EXPECT_EQ(cache().state.lastTime, -DBL_MAX);
}

// Each instance is named after its refusal, for example
// Cases/GeneralFluidSimulatorRefusal.SetsStatusOneAndResets/Cfl0.
INSTANTIATE_TEST_SUITE_P(Cases, GeneralFluidSimulatorRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<refusal_t>& info) { return std::string(info.param.name); });

TEST_F(GeneralFluidSimulatorNode, TimeThatDoesNotAdvanceResets) {
  ints_[gfsInt::kDensityScheme] = 2;  // density smart: its history holds a grid while the time advances
  EXPECT_EQ(evaluate(1), 0);
  EXPECT_EQ(evaluate(2), 0);
  // After two advancing frames at times 1 and 2, the smart scheme's density history holds a grid
  // and lastTime is 2.
  EXPECT_FALSE(cache().state.fields[dravcore::kStateDensityHistory].empty());
  EXPECT_EQ(cache().state.lastTime, 2.0);
  // The same time again: the history starts over (and is rebuilt by the frame on the grid).
  cache().state.fields[dravcore::kStateDensityHistory].at(3, 3, 3) = 5.0f;
  EXPECT_EQ(evaluate(2), 0);
  EXPECT_NE(cache().state.fields[dravcore::kStateDensityHistory].at(3, 3, 3), 5.0f);
  // An earlier time also resets.
  cache().state.fields[dravcore::kStateDensityHistory].at(3, 3, 3) = 5.0f;
  EXPECT_EQ(evaluate(1), 0);
  EXPECT_NE(cache().state.fields[dravcore::kStateDensityHistory].at(3, 3, 3), 5.0f);
}

TEST_F(GeneralFluidSimulatorNode, UserFieldsNeedMatchingCounts) {
  // Two fields, the first smart (its history is kept), the second linear.
  setUser({0, 1}, {2, 1, 2, 0, 0}, {0.1f, 0.2f});
  EXPECT_EQ(evaluate(1), 0);
  // Only the smart field keeps a history entry in aux, so one field gives a size of 1.
  EXPECT_EQ(cache().state.aux.size(), 1u);
  EXPECT_FALSE(user_[0].field->empty());
  // Three thresholds for two fields: no user fields, no message; the history goes.
  setUser({0, 1}, {2, 1, 2, 0, 0}, {0.1f, 0.2f, 0.3f});
  Host::ClearLog();
  EXPECT_EQ(evaluate(2), 0);
  EXPECT_EQ(cache().state.aux.size(), 0u);
  EXPECT_FALSE(logged("User"));
  // Three streams for N = 2: none either.
  setUser({0, 1, 2}, {2, 1, 2, 0, 0}, {0.1f, 0.2f});
  EXPECT_EQ(evaluate(3), 0);
  EXPECT_EQ(cache().state.aux.size(), 0u);
}

TEST_F(GeneralFluidSimulatorNode, BypassDoesNothing) {
  node_->SetInput(kPortBypass, Host::Single(true));
  const uint64_t before = factory_[0].changeStamp;
  // With bypass the status is still 0, but the density field stays empty and its stamp does not
  // move.
  EXPECT_EQ(evaluate(1), 0);
  EXPECT_TRUE(factory_[0].field->empty());
  EXPECT_EQ(factory_[0].changeStamp, before);
}

}  // namespace

TEST_F(GeneralFluidSimulatorNode, AVoxelSizeNoFieldCanHoldIsRefusedBeforeTheFieldsAreTouched) {
  // The first frame fills density. The voxel set to 0.75 below is what the refused frame must
  // leave alone.
  EXPECT_EQ(evaluate(1), 0);
  dravcore::CDataField3D<float>& density = *factory_[dravcore::kFieldDensity].field;
  density.at(5, 5, 5) = 0.75f;
  floats_[gfsFloat::kVoxel] = 0.0005f;  // positive, but below what a field holds
  Host::ClearLog();
  // A voxel of 0.0005 is positive, but it is below the 0.001 minimum, so the frame is refused with
  // status 1. No resize is attempted, so the density field keeps its content.
  EXPECT_EQ(evaluate(2), 1);
  EXPECT_TRUE(logged("[Node:GeneralFluidSimulator]: The voxel size must be at least 0.001!"));
  EXPECT_TRUE(logged("Some of base attribute packs are invalid"));
  EXPECT_FALSE(logged("Unable to resize output field"));
  ASSERT_FALSE(density.empty());
  EXPECT_EQ(density.at(5, 5, 5), 0.75f);
}

TEST_F(GeneralFluidSimulatorNode, AContainerAboveTheVoxelLimitIsRefusedWithItsCountBeforeTheFieldsAreTouched) {
  EXPECT_EQ(evaluate(1), 0);
  dravcore::CDataField3D<float>& density = *factory_[dravcore::kFieldDensity].field;
  density.at(5, 5, 5) = 0.75f;
  // 10^4 units at 0.01 on every axis: 10^18 voxels.
  for (int k = 0; k < 3; ++k) {
    floats_[gfsFloat::kBoxMin + k] = -5000.0f;
    floats_[gfsFloat::kBoxMax + k] = 5000.0f;
  }
  floats_[gfsFloat::kVoxel] = 0.01f;
  Host::ClearLog();
  EXPECT_EQ(evaluate(2), 1);
  EXPECT_TRUE(
      logged("[GeneralFluidSimulator]: Grid of 1000000000000000000 voxels exceeds the limit of 1073741824 "
             "voxels!"));
  // The refusal comes from the count check, not from a failed resize, and the density content from
  // frame 1 survives.
  EXPECT_FALSE(logged("Unable to resize one or more fields"));
  ASSERT_FALSE(density.empty());
  EXPECT_EQ(density.at(5, 5, 5), 0.75f);
}

TEST_F(GeneralFluidSimulatorNode, AReversedContainerRunsWithAWarningPerAxis) {
  // Swapping y's minimum and maximum still lets the frame run with status 0. Exactly one warning
  // is logged, naming only y.
  std::swap(floats_[gfsFloat::kBoxMin + 1], floats_[gfsFloat::kBoxMax + 1]);
  EXPECT_EQ(evaluate(1), 0);
  EXPECT_TRUE(logged("[Node:GeneralFluidSimulator]: The container minimum is greater than its maximum on y!"));
  EXPECT_FALSE(logged("maximum on x!"));
  EXPECT_FALSE(logged("maximum on z!"));
}
