// The noise and particle nodes through the host: ports, parameter checks, stamps of the
// streams they change, and their life-cycle lines.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core_system/memory_budget.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;

// The same exported-callback declarations as used elsewhere, here for the noise and particle-stamp
// nodes that have all three entry points.
#define DECLARE_CALLBACKS(N)                                  \
  VLX_EXPORT CStatus VLX_##N##_Init(CRef& in_ctxt);           \
  VLX_EXPORT CStatus VLX_##N##_Evaluate(ICENodeContext& ctx); \
  VLX_EXPORT CStatus VLX_##N##_Term(CRef& in_ctxt);
DECLARE_CALLBACKS(NoiseScalar)
DECLARE_CALLBACKS(NoiseVector)
DECLARE_CALLBACKS(StampParticlesScalar)
DECLARE_CALLBACKS(StampParticlesVector)
VLX_EXPORT CStatus VLX_ScatterParticles_Evaluate(ICENodeContext& ctx);
VLX_EXPORT CStatus VLX_ScatterParticles_Term(CRef& in_ctxt);

namespace noiseScalarPorts = vlx::noiseScalarPorts;
namespace noiseVectorPorts = vlx::noiseVectorPorts;
namespace scatterPorts = vlx::scatterParticlesPorts;
namespace stampScalarPorts = vlx::stampParticlesScalarPorts;
namespace stampVectorPorts = vlx::stampParticlesVectorPorts;

namespace {

// Fatal lines carry this suffix; the warnings and errors checked in this file are compared without
// it.
const std::string kSuffix = "| file=src/core_system/logging.h; line=1236";

// Each test gets a freshly registered set of the five node types and an empty log and fault list.
// TearDown then requires that no host fault was recorded while the test ran.
class NoiseParticleNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_NoiseScalar_Register(registrar_->Sdk());
    VLX_NoiseVector_Register(registrar_->Sdk());
    VLX_ScatterParticles_Register(registrar_->Sdk());
    VLX_StampParticlesScalar_Register(registrar_->Sdk());
    VLX_StampParticlesVector_Register(registrar_->Sdk());
  }
  void TearDown() override { EXPECT_TRUE(Host::GetFaults().empty()); }

  // EXPECT rather than ASSERT is used because gtest's fatal assertions cannot be used in a
  // function that returns a value.
  std::unique_ptr<Host::NodeInstance> make(const char* type, Host::NodeCallbacks cb) {
    const Host::NodeDesc* d = registrar_->FindNode(type);
    EXPECT_NE(d, nullptr);
    return std::make_unique<Host::NodeInstance>(type, *d, cb);
  }
  // A stream whose field has n^3 voxels of size v from lattice index o, all `value`.
  std::unique_ptr<fieldStream_t> stream(float v, int64_t o, int64_t n, float value) {
    auto s = std::make_unique<fieldStream_t>();
    // With n <= 0 the field is left empty. Such streams stand for switched-off inputs or for
    // targets that a node must grow itself; for example, stream(0.25f, 0, 8, 0) gives 512 voxels,
    // all 0.
    if (n > 0) {
      const int64_t origin[3] = {o, o, o}, dims[3] = {n, n, n};
      EXPECT_TRUE(s->field->resize(v, origin, dims, dravcore::kReallocNever));
      for (float& x : s->field->data) x = value;
    }
    return s;
  }
  // Severity 1 holds the fatal lines, 2 the errors and 4 the warnings checked in these tests;
  // entries keep their logging order.
  static std::vector<std::string> lines(int32_t severity) {
    std::vector<std::string> out;
    for (const auto& e : Host::GetLogEntries())
      if (e.severity == severity) out.push_back(e.text);
    return out;
  }
  std::unique_ptr<Host::Registrar> registrar_;
};

// Callback sets shared by the tests; they do not depend on the fixture's registrar, only on the
// exported functions.
const Host::NodeCallbacks kNoiseScalar{VLX_NoiseScalar_Init, VLX_NoiseScalar_Evaluate, VLX_NoiseScalar_Term};
const Host::NodeCallbacks kNoiseVector{VLX_NoiseVector_Init, VLX_NoiseVector_Evaluate, VLX_NoiseVector_Term};
const Host::NodeCallbacks kScatter{nullptr, VLX_ScatterParticles_Evaluate, VLX_ScatterParticles_Term};
const Host::NodeCallbacks kStampScalar{VLX_StampParticlesScalar_Init, VLX_StampParticlesScalar_Evaluate,
                                       VLX_StampParticlesScalar_Term};
const Host::NodeCallbacks kStampVector{VLX_StampParticlesVector_Init, VLX_StampParticlesVector_Evaluate,
                                       VLX_StampParticlesVector_Term};

}  // namespace

// Checks each descriptor's category, threading model and port ids and names in declaration order.
// Both particle stamps declare Bypass (id 101) first, ahead of input 0.
TEST_F(NoiseParticleNodes, Definitions) {
  struct Case {
    const char* node;
    std::vector<std::pair<uint32_t, const char*>> inputs;
    std::pair<uint32_t, const char*> output;
  };
  const Case cases[] = {
      {"VLX_NoiseScalar",
       {{0, "FieldIn"}, {1, "Bypass"}, {2, "IntegerParameters"}, {3, "ScalarParameters"}},
       {200, "Status"}},
      {"VLX_NoiseVector",
       {{0, "Fields"}, {1, "Bypass"}, {2, "IntegerParameters"}, {3, "ScalarParameters"}},
       {200, "Status"}},
      {"VLX_ScatterParticles",
       {{0, "Field"}, {1, "Bypass"}, {2, "IntegerParameters"}, {3, "ScalarParameters"}},
       {200, "Positions"}},
      {"VLX_StampParticlesScalar",
       {{101, "Bypass"},
        {0, "Field"},
        {1, "Aux"},
        {2, "PointPositionArray"},
        {3, "PointRadiusArray"},
        {4, "PointDataArray"},
        {5, "ValueStart"},
        {6, "ValueEnd"},
        {7, "AppMode"},
        {8, "ExpandField"},
        {9, "ExpandVoxelSize"},
        {10, "ExpandMinPos"},
        {11, "ExpandMaxPos"},
        {12, "Scale"},
        {13, "NoiseAmount"},
        {14, "Time"},
        {15, "NbOctaves"}},
       {16, "Status"}},
      {"VLX_StampParticlesVector",
       {{101, "Bypass"},
        {0, "FieldX"},
        {1, "FieldY"},
        {2, "FieldZ"},
        {3, "Aux"},
        {4, "PointPosition"},
        {5, "PointRadius"},
        {6, "PointData"},
        {7, "IntegerParameters"},
        {8, "ScalarParameters"},
        {9, "StringParameters"}},
       {10, "Status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const Host::NodeDesc* d = registrar_->FindNode(c.node);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->categories, "Vortalis");
    EXPECT_EQ(d->threadingModel, 1u);
    // The size is asserted before the loop, so a wrong port count stops this case before any
    // out-of-range index is read.
    ASSERT_EQ(d->inputs.size(), c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(d->inputs[i].id, c.inputs[i].first);
      EXPECT_EQ(d->inputs[i].name, c.inputs[i].second);
    }
    ASSERT_EQ(d->outputs.size(), 1u);
    EXPECT_EQ(d->outputs[0].id, c.output.first);
    EXPECT_EQ(d->outputs[0].name, c.output.second);
  }
  // Defaults matter to StampParticlesScalarGrowsStampsAndStampsBothStreams, which leaves AppMode
  // and ExpandVoxelSize unset and relies on Add and a growth voxel of 0.5.
  const Host::NodeDesc* s = registrar_->FindNode("VLX_StampParticlesScalar");
  EXPECT_EQ(s->FindInput("AppMode")->defaultValue.GetLong(), 1);
  EXPECT_EQ(s->FindInput("ExpandVoxelSize")->defaultValue.GetFloat(), 0.5f);
}

TEST_F(NoiseParticleNodes, NoiseScalarFillsStampsAndChecksParameters) {
  auto node = make("VLX_NoiseScalar", kNoiseScalar);
  // 8^3 = 512 voxels of size 0.25, all 0, so any change to the field comes from the node.
  auto s = stream(0.25f, 0, 8, 0.0f);
  ASSERT_TRUE(node->Init().Succeeded());
  ASSERT_TRUE(node->SetInput(noiseScalarPorts::kPortFieldIn, Host::CustomPointer(s.get())).Succeeded());
  // A single integer: the warning, nothing changed.
  ASSERT_TRUE(node->SetInput(noiseScalarPorts::kPortIntegers, Host::Single(int32_t(1))).Succeeded());
  ASSERT_TRUE(node->SetInput(noiseScalarPorts::kPortScalars, Host::Array<float>({1.0f, 0.0f, 1.0f, 0.0f, 2.0f, 0.5f}))
                  .Succeeded());
  // A bad parameter count does not fail the evaluation: it succeeds, logs one warning and leaves
  // the change stamp at 0.
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_EQ(lines(4), std::vector<std::string>{"[VLX][Node:NoiseScalar]: Invalid parameters passed!"});
  EXPECT_EQ(s->changeStamp, 0u);
  // Five integers: silent, nothing changed.
  ASSERT_TRUE(node->SetInput(noiseScalarPorts::kPortIntegers, Host::Array<int32_t>({3, 2, 0, 0, 9})).Succeeded());
  // Five integers, one more than the four-element form used below, is refused without any warning,
  // so the warning count from the previous step stays at one.
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_EQ(s->changeStamp, 0u);
  // Seed 3, 2 octaves, simplex, Set into [0, 1].
  ASSERT_TRUE(node->SetInput(noiseScalarPorts::kPortIntegers, Host::Array<int32_t>({3, 2, 0, 0})).Succeeded());
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_NE(s->changeStamp, 0u);
  std::vector<float> first(s->field->data.begin(), s->field->data.end());
  int64_t nonZero = 0;
  for (float v : first) nonZero += v != 0.0f;
  // More than 400 of the 512 voxels must be non-zero, so a node that writes only a few voxels or
  // none fails.
  EXPECT_GT(nonZero, 400);
  // Same inputs again: the same field (Set), a fresh stamp.
  const uint64_t stamp = s->changeStamp;
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  // The stamp grows strictly on every evaluation that writes, even when the values written are
  // identical, so consumers see a change.
  EXPECT_GT(s->changeStamp, stamp);
  EXPECT_EQ(std::vector<float>(s->field->data.begin(), s->field->data.end()), first);
  // Bypass: nothing read, nothing stamped.
  ASSERT_TRUE(node->SetInput(noiseScalarPorts::kPortBypass, Host::Single(true)).Succeeded());
  const uint64_t stamp2 = s->changeStamp;
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_EQ(s->changeStamp, stamp2);
  ASSERT_TRUE(node->Term().Succeeded());
  // A normal Init, Evaluate and Term sequence must produce no fatal line.
  EXPECT_TRUE(lines(1).empty());
}

TEST_F(NoiseParticleNodes, LifeCycleLines) {
  struct Case {
    const char* node;
    Host::NodeCallbacks cb;
    uint32_t port;
    const char* init;
    const char* eval;
    const char* term;
  };
  const Case cases[] = {
      {"VLX_NoiseScalar", kNoiseScalar, 200, "[VLX][Node:NoiseScalar]: Unknow data is present on initialization",
       "[VLX][Node:NoiseScalar]: Unable to find cache data on eval", "[VLX][Node:NoiseScalar]: No data on termination"},
      {"VLX_NoiseVector", kNoiseVector, 200, "[VLX][Node:NoiseVector]: Unknow data is present on initialization",
       "[VLX][Node:NoiseVector]: Unable to find cache data on eval", "[VLX][Node:NoiseVector]: No data on termination"},
      {"VLX_StampParticlesScalar", kStampScalar, 16,
       "[VLX][Node:StampParticlesScalar]: Fatal, unknow data is present on initialization",
       "[VLX][Node:StampParticlesScalar]: Fatal, unable to find cache data on eval",
       "[VLX][Node:StampParticlesScalar]: Fatal, no data on termination"},
      {"VLX_StampParticlesVector", kStampVector, 10,
       "[VLX][Node:StampParticlesVector]: Fatal, unknow data is present on initialization",
       "[VLX][Node:StampParticlesVector]: Fatal, unable to find cache data on eval",
       "[VLX][Node:StampParticlesVector]: Fatal, no data on termination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    Host::ClearLog();
    auto node = make(c.node, c.cb);
    auto a = stream(1.0f, 0, 4, 0.0f);
    // The noise nodes look for their state only once a field is connected.
    if (c.port == 200) {
      std::vector<const void*> five(5, a.get());
      ASSERT_TRUE(node->SetInput(0, std::string(c.node) == "VLX_NoiseScalar" ? Host::CustomPointer(a.get())
                                                                             : Host::CustomPointerArray(five))
                      .Succeeded());
    }
    // Same order as in node_life_cycle_test: Term without a state, Evaluate without one, a double
    // Init and a clean Term. The expected lines are therefore term, eval, init.
    EXPECT_FALSE(node->Term().Succeeded());
    EXPECT_FALSE(node->Evaluate(c.port).Succeeded());
    ASSERT_TRUE(node->Init().Succeeded());
    EXPECT_FALSE(node->Init().Succeeded());
    ASSERT_TRUE(node->Term().Succeeded());
    // The noise nodes' texts lack the "Fatal, " prefix that the stamp nodes use, but they are
    // still logged at severity 1.
    EXPECT_EQ(lines(1), (std::vector<std::string>{std::string(c.term) + kSuffix, std::string(c.eval) + kSuffix,
                                                  std::string(c.init) + kSuffix}));
  }
}

TEST_F(NoiseParticleNodes, NoiseVectorStampsWhatItChanged) {
  auto node = make("VLX_NoiseVector", kNoiseVector);
  // x and y share one topology, while z has a coarser voxel (0.5), a different origin and the
  // value 1, so the test can see whether z is brought onto x's grid.
  auto x = stream(0.25f, 0, 8, 0.0f), y = stream(0.25f, 0, 8, 0.0f), z = stream(0.5f, 2, 4, 1.0f);
  // The mask starts empty and the multiplier has a non-empty grid of voxel 0.1, so resizing can be
  // observed on the one and ruled out on the other.
  auto mask = stream(0.1f, 0, 0, 0.0f), mult = stream(0.1f, 0, 4, 1.0f);
  ASSERT_TRUE(node->Init().Succeeded());
  ASSERT_TRUE(node->SetInput(noiseVectorPorts::kPortIntegers, Host::Array<int32_t>({1, 1, 0, 1, 1, 0})).Succeeded());
  ASSERT_TRUE(node->SetInput(noiseVectorPorts::kPortScalars, Host::Array<float>({1.0f, 1.0f, 0.0f, 2.0f, 0.5f, 0.0f}))
                  .Succeeded());
  // Four fields: nothing.
  ASSERT_TRUE(
      node->SetInput(noiseVectorPorts::kPortFields, Host::CustomPointerArray({x.get(), y.get(), z.get(), mask.get()}))
          .Succeeded());
  // A fields array of four is refused before anything is written.
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_EQ(x->changeStamp, 0u);
  // Five: X, Y, Z and the resized mask are stamped; the multiplier (off) is neither resized nor stamped.
  ASSERT_TRUE(node->SetInput(noiseVectorPorts::kPortFields,
                             Host::CustomPointerArray({x.get(), y.get(), z.get(), mask.get(), mult.get()}))
                  .Succeeded());
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  for (fieldStream_t* s : {x.get(), y.get(), z.get(), mask.get()}) EXPECT_NE(s->changeStamp, 0u);
  EXPECT_EQ(mult->changeStamp, 0u);
  // Its voxel size is still 0.1, which shows the switched-off multiplier was not resampled to x's
  // topology.
  EXPECT_EQ(mult->field->topology.voxel, 0.1f);
  // After evaluation z and the mask must have x's exact topology, despite their different starting
  // voxel, origin and extent.
  EXPECT_TRUE(dravcore::fieldGrid_t::sameTopology(*x->field, *z->field));
  EXPECT_TRUE(dravcore::fieldGrid_t::sameTopology(*x->field, *mask->field));
  EXPECT_NE(x->field->at(3, 3, 3), 0.0f);
  EXPECT_EQ(x->field->at(3, 3, 0), 0.0f);
  // A single float: the warning.
  ASSERT_TRUE(node->SetInput(noiseVectorPorts::kPortScalars, Host::Single(1.0f)).Succeeded());
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_EQ(lines(4), std::vector<std::string>{"[VLX][Node:NoiseVector]: Invalid parameters passed!"});
  ASSERT_TRUE(node->Term().Succeeded());
}

// Parameters that are finite but give values that are not (a value range or an amplitude
// near the float maximum, octave weights or frequencies that leave the float range) are
// named once per evaluation; the noise is used as given.
TEST_F(NoiseParticleNodes, NoiseParametersGivingValuesThatAreNotFiniteAreNamedOncePerEvaluation) {
  const std::string scalarRange =
      "[VLX][Node:NoiseScalar]: ScalarParameters elements 1 and 2 give values that are not finite numbers!";
  const std::string amplitude =
      "[VLX][Node:NoiseVector]: ScalarParameters element 1 gives values that are not finite numbers!";
  const std::string scalarOctaves =
      "[VLX][Node:NoiseScalar]: ScalarParameters elements 4 and 5 give values that are not finite numbers!";
  const std::string scalarGain =
      "[VLX][Node:NoiseScalar]: ScalarParameters element 5 gives values that are not finite numbers!";
  const std::string vectorOctaves =
      "[VLX][Node:NoiseVector]: ScalarParameters elements 3 and 4 give values that are not finite numbers!";
  // kHuge is close to the float maximum, about 3.4028e38, so any product or sum built from it can
  // overflow to infinity.
  constexpr float kHuge = 3.4e38f;
  const struct {
    const char* what;
    bool vector;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<std::string> warnings;
  } rows[] = {
      {"scalar range", false, {3, 2, 0, 0}, {1, -3e38f, 3e38f, 0, 2, 0.5f}, {scalarRange}},
      {"scalar ordinary", false, {3, 2, 0, 0}, {1, -1, 1, 0, 2, 0.5f}, {}},
      {"simplex octaves", false, {7, 4, 0, 0}, {1.5f, 0, 1, 0, kHuge, kHuge}, {scalarOctaves}},
      {"cellular octaves", false, {7, 4, 1, 0}, {1.5f, 0, 1, 0, kHuge, kHuge}, {scalarOctaves}},
      {"simplex gain", false, {7, 300, 0, 0}, {1.5f, 0, 1, 0, 1, 10}, {scalarGain}},
      {"curl octaves", true, {1, 4, 0, 1, 0, 0}, {1, 1, 0, kHuge, kHuge, 0}, {vectorOctaves}},
      {"gradient octaves", true, {1, 4, 0, 0, 0, 0}, {1, 1, 0, kHuge, kHuge, 0}, {vectorOctaves}},
      {"curl amplitude", true, {1, 2, 0, 1, 0, 0}, {1, 3e38f, 0, 2, 0.5f, 0}, {amplitude}},
      {"gradient amplitude", true, {1, 2, 0, 0, 0, 0}, {1, -3e38f, 0, 2, 0.5f, 0}, {amplitude}},
      {"curl ordinary", true, {1, 2, 0, 1, 0, 0}, {1, 1e30f, 0, 2, 0.5f, 0}, {}},
      {"infinite amplitude",
       true,
       {1, 2, 0, 1, 0, 0},
       {1, INFINITY, 0, 2, 0.5f, 0},
       {"[VLX][Node:NoiseVector]: ScalarParameters element 1 is not a finite number!"}},
  };
  // Each row uses a new node and new streams, so warnings and field values do not carry over
  // between rows.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Host::ClearLog();
    auto node = r.vector ? make("VLX_NoiseVector", kNoiseVector) : make("VLX_NoiseScalar", kNoiseScalar);
    auto x = stream(0.25f, 0, 8, 0.0f), y = stream(0.25f, 0, 8, 0.0f), z = stream(0.25f, 0, 8, 0.0f);
    // The empty stream fills both trailing slots of the vector node's five-field array, keeping
    // those inputs off.
    auto off = stream(0.25f, 0, 0, 0.0f);
    ASSERT_TRUE(node->Init().Succeeded());
    if (r.vector) {
      ASSERT_TRUE(node->SetInput(noiseVectorPorts::kPortFields,
                                 Host::CustomPointerArray({x.get(), y.get(), z.get(), off.get(), off.get()}))
                      .Succeeded());
    } else {
      ASSERT_TRUE(node->SetInput(noiseScalarPorts::kPortFieldIn, Host::CustomPointer(x.get())).Succeeded());
    }
    // The noise nodes number their integer and scalar ports independently, so the port ids are
    // chosen per row.
    const uint32_t ints =
        r.vector ? uint32_t{noiseVectorPorts::kPortIntegers} : uint32_t{noiseScalarPorts::kPortIntegers};
    const uint32_t floats =
        r.vector ? uint32_t{noiseVectorPorts::kPortScalars} : uint32_t{noiseScalarPorts::kPortScalars};
    ASSERT_TRUE(node->SetInput(ints, Host::Array<int32_t>(r.ints)).Succeeded());
    ASSERT_TRUE(node->SetInput(floats, Host::Array<float>(r.floats)).Succeeded());
    ASSERT_TRUE(node->Evaluate(200).Succeeded());
    // Each warning must appear exactly once per evaluation, even though the non-finite values show
    // up in many voxels.
    EXPECT_EQ(lines(4), r.warnings);
    bool finite = true;
    // Only x is checked: a row expects a warning exactly when non-finite values reach the field,
    // because the parameters are used as given.
    for (float v : x->field->data) finite = finite && std::isfinite(v);
    EXPECT_EQ(finite, r.warnings.empty()) << "the values are used as given";
    ASSERT_TRUE(node->Term().Succeeded());
  }
}

TEST_F(NoiseParticleNodes, StampParticlesScalarGrowsStampsAndStampsBothStreams) {
  auto node = make("VLX_StampParticlesScalar", kStampScalar);
  // Both streams start empty, so the node must grow the target field from the particles and the
  // expand bounds.
  auto target = stream(1.0f, 0, 0, 0.0f), aux = stream(1.0f, 0, 0, 0.0f);
  ASSERT_TRUE(node->Init().Succeeded());
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortField, Host::CustomPointer(target.get())).Succeeded());
  ASSERT_TRUE(
      node->SetInput(stampScalarPorts::kPortPositions, Host::Array<CVector3f>({CVector3f(1, 1, 1), CVector3f(3, 1, 1)}))
          .Succeeded());
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortRadii, Host::Array<float>({1.0f, 1.0f})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortData, Host::Array<float>({2.0f, 2.0f})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortExpandMinPos, Host::Single(CVector3f(-10, -10, -10))).Succeeded());
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortExpandMaxPos, Host::Single(CVector3f(10, 10, 10))).Succeeded());
  // "Aux" missing: nothing done, nothing stamped.
  ASSERT_TRUE(node->Evaluate(16).Succeeded());
  EXPECT_EQ(target->changeStamp, 0u);
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortAux, Host::CustomPointer(aux.get())).Succeeded());
  // Radii count differs from the positions: nothing.
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortRadii, Host::Array<float>({1.0f})).Succeeded());
  ASSERT_TRUE(node->Evaluate(16).Succeeded());
  EXPECT_EQ(target->changeStamp, 0u);
  // Defaults: Add, ValueStart = ValueEnd = 1, grow at voxel size 0.5.
  ASSERT_TRUE(node->SetInput(stampScalarPorts::kPortRadii, Host::Array<float>({1.0f, 1.0f})).Succeeded());
  ASSERT_TRUE(node->Evaluate(16).Succeeded());
  EXPECT_NE(target->changeStamp, 0u);
  EXPECT_NE(aux->changeStamp, 0u);
  const dravcore::fieldGrid_t& f = *target->field;
  // The grown grid takes the default growth voxel of 0.5, so index i on an axis maps to position i
  // * 0.5: index 2 is 1.0 and index 4 is 2.0.
  EXPECT_EQ(f.topology.voxel, 0.5f);
  EXPECT_EQ(f.at(2, 2, 2), 2.0f);  // (1, 1, 1): the first particle only
  // (2, 1, 1) lies at distance 1 from both centres, (1, 1, 1) and (3, 1, 1), so it adds 2 from
  // each: 2 + 2 = 4.
  EXPECT_EQ(f.at(4, 2, 2), 4.0f);  // (2, 1, 1): both spheres' surfaces
  // The storage address is recorded so the next evaluation can be checked for growing the grid
  // again.
  const float* storage = f.data.data;
  ASSERT_TRUE(node->Evaluate(16).Succeeded());
  EXPECT_EQ(f.data.data, storage);  // same grid: no new storage
  // Add mode accumulates across evaluations: the second stamp of value 2 raises the first
  // particle's centre from 2 to 4.
  EXPECT_EQ(f.at(2, 2, 2), 4.0f);
  ASSERT_TRUE(node->Term().Succeeded());
}

TEST_F(NoiseParticleNodes, StampParticlesVectorSetsVectors) {
  auto node = make("VLX_StampParticlesVector", kStampVector);
  // Voxel 1 from index -4 with 9 voxels covers positions -4..4, so index i is position i - 4 and
  // (4, 4, 4) is the origin.
  auto x = stream(1.0f, -4, 9, 0.0f), y = stream(1.0f, -4, 9, 0.0f), z = stream(1.0f, -4, 9, 0.0f);
  auto aux = stream(1.0f, 0, 0, 0.0f);
  ASSERT_TRUE(node->Init().Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortFieldX, Host::CustomPointer(x.get())).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortFieldY, Host::CustomPointer(y.get())).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortFieldZ, Host::CustomPointer(z.get())).Succeeded());
  ASSERT_TRUE(
      node->SetInput(stampVectorPorts::kPortPositions, Host::Array<CVector3f>({CVector3f(0, 0, 0)})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortRadii, Host::Array<float>({2.5f})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortData, Host::Array<CVector3f>({CVector3f(1, 2, 3)})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortIntegers, Host::Array<int32_t>({0, 0, 1, 0})).Succeeded());
  std::vector<float> scalars = {1, 1, 0.5f, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortScalars, Host::Array<float>(scalars)).Succeeded());
  // Three field ports: nothing.
  ASSERT_TRUE(node->Evaluate(10).Succeeded());
  EXPECT_EQ(x->changeStamp, 0u);
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortAux, Host::CustomPointer(aux.get())).Succeeded());
  // 11 floats: nothing, silently.
  ASSERT_TRUE(
      node->SetInput(stampVectorPorts::kPortScalars, Host::Array<float>(std::vector<float>(11, 1.0f))).Succeeded());
  ASSERT_TRUE(node->Evaluate(10).Succeeded());
  EXPECT_EQ(x->changeStamp, 0u);
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortScalars, Host::Array<float>(scalars)).Succeeded());
  ASSERT_TRUE(node->Evaluate(10).Succeeded());
  for (fieldStream_t* s : {x.get(), y.get(), z.get(), aux.get()}) EXPECT_NE(s->changeStamp, 0u);
  // The particle at the origin with radius 2.5 reaches (2, 0, 0) in x, (0, 2, 0) in y and (0, 0,
  // -2) in z, and each component gets its own data value: 1, 2, 3.
  EXPECT_EQ(x->field->at(6, 4, 4), 1.0f);  // (2, 0, 0)
  EXPECT_EQ(y->field->at(4, 6, 4), 2.0f);
  EXPECT_EQ(z->field->at(4, 4, 2), 3.0f);
  // (3, 0, 0) lies at distance 3, beyond the radius of 2.5, so it keeps its starting 0.
  EXPECT_EQ(x->field->at(7, 4, 4), 0.0f);  // (3, 0, 0)
  // One integer instead of four gives the warning.
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortIntegers, Host::Single(int32_t(0))).Succeeded());
  ASSERT_TRUE(node->Evaluate(10).Succeeded());
  EXPECT_EQ(lines(4), std::vector<std::string>{"[VLX][Node:StampParticlesVector]: Invalid parameters passed!"});
  ASSERT_TRUE(node->Term().Succeeded());
}

// The vector stamp grows three fields: their grids are counted together. At growth voxel
// 0.04 over [-1, 1]^3 one grid (at most 56^3 floats, under 0.7 MiB) fits 1 MiB, three do not:
// the limit's line, the stamp's line, no field grown, nothing stamped.
TEST_F(NoiseParticleNodes, StampParticlesVectorCountsTheThreeGrownGridsTogether) {
  auto node = make("VLX_StampParticlesVector", kStampVector);
  auto x = stream(1.0f, 0, 0, 0.0f), y = stream(1.0f, 0, 0, 0.0f), z = stream(1.0f, 0, 0, 0.0f);
  auto aux = stream(1.0f, 0, 0, 0.0f);
  ASSERT_TRUE(node->Init().Succeeded());
  const fieldStream_t* fields[] = {x.get(), y.get(), z.get(), aux.get()};
  // The loop indexes fields by port id, which works because FieldX, FieldY, FieldZ and Aux are ids
  // 0 to 3, as Definitions checks.
  for (uint32_t port = stampVectorPorts::kPortFieldX; port <= stampVectorPorts::kPortAux; ++port)
    ASSERT_TRUE(node->SetInput(port, Host::CustomPointer(fields[port])).Succeeded());
  ASSERT_TRUE(
      node->SetInput(stampVectorPorts::kPortPositions, Host::Array<CVector3f>({CVector3f(0, 0, 0)})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortRadii, Host::Array<float>({1.0f})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortData, Host::Array<CVector3f>({CVector3f(1, 2, 3)})).Succeeded());
  ASSERT_TRUE(node->SetInput(stampVectorPorts::kPortIntegers, Host::Array<int32_t>({0, 1, 1, 0})).Succeeded());
  // Growth voxel 0.04 over [-1, 1] on each axis gives 2 / 0.04 = 50 voxels, and at most 56 once
  // the grid is padded. That is 56^3 * 4 bytes = 702464 bytes, under 0.7 MiB, for one grid and
  // about 2 MiB for three.
  ASSERT_TRUE(
      node->SetInput(stampVectorPorts::kPortScalars, Host::Array<float>({1, 1, 0.04f, -1, -1, -1, 1, 1, 1, 0, 1, 0}))
          .Succeeded());
  // The limit is process-wide. The previous value is restored right after the evaluation, before
  // any ASSERT that could end the test early, so later tests run with their usual limit.
  const int64_t previous = dravcore::setEvaluationMemoryLimit(int64_t(1) << 20);
  ASSERT_TRUE(node->Evaluate(10).Succeeded());
  dravcore::setEvaluationMemoryLimit(previous);
  // Aux is included: refusing the plan leaves every stream empty, not just the three vector
  // fields.
  for (const fieldStream_t* s : fields) EXPECT_TRUE(s->field->empty());
  const std::vector<std::string> errors = lines(2);
  // The two errors come in order: first the memory-limit line, then the node's own failure to
  // expand.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("[VLX][Node:StampParticlesVector]: One evaluation needs ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(" MiB, above the memory limit of 1 MiB (VLX_MEMORY_LIMIT)!"), std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[1], "[VLX][Node:StampParticlesVector]: Unable to expand target field!");
  ASSERT_TRUE(node->Term().Succeeded());
}

TEST_F(NoiseParticleNodes, ScatterParticlesOutputsPositions) {
  auto node = make("VLX_ScatterParticles", kScatter);
  // 8^3 voxels of size 0.5, all 1, with the integer port given as an empty array, the form the
  // node accepts.
  auto s = stream(0.5f, 0, 8, 1.0f);
  ASSERT_TRUE(node->SetInput(scatterPorts::kPortField, Host::CustomPointer(s.get())).Succeeded());
  ASSERT_TRUE(node->SetInput(scatterPorts::kPortIntegers, Host::Array<int32_t>({})).Succeeded());
  ASSERT_TRUE(node->SetInput(scatterPorts::kPortScalars, Host::Array<float>({0.0f, 1.0f, 1.0f, 0.0f})).Succeeded());
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  const Host::PortValue& out = node->GetOutput(200);
  ASSERT_EQ(out.subs.size(), 1u);
  // Only 7 of the 8 layers on each axis yield particles, giving 7^3 = 343 positions.
  EXPECT_EQ(out.subs[0].count, 7u * 7u * 7u);  // the last layer on each axis samples 0
  const CVector3f p = Host::ElementOf<CVector3f>(out, 0, 0);
  // Doubling x gives a whole number, so the first position lies on the 0.5 voxel lattice.
  EXPECT_EQ(p.GetX() * 2.0f, static_cast<float>(static_cast<int>(p.GetX() * 2.0f)));
  // An integer given: nothing; a single float: the warning.
  ASSERT_TRUE(node->SetInput(scatterPorts::kPortIntegers, Host::Array<int32_t>({1})).Succeeded());
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_EQ(node->GetOutput(200).subs[0].count, 0u);
  ASSERT_TRUE(node->SetInput(scatterPorts::kPortScalars, Host::Single(1.0f)).Succeeded());
  ASSERT_TRUE(node->Evaluate(200).Succeeded());
  EXPECT_EQ(lines(4), std::vector<std::string>{"[VLX][Node:ScatterParticles]: Invalid parameters passed!"});
  ASSERT_TRUE(node->Term().Succeeded());
}
