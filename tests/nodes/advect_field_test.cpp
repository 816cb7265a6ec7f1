// The AdvectField node: its definition, one step per evaluation, what it stamps, its refusals,
// the smart scheme's history, obstacles and life-cycle faults.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"
#include "tests/common/field_builder.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;

VLX_EXPORT CStatus VLX_AdvectField_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_AdvectField_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_AdvectField_Term(CRef& in_ctxt);

namespace {

using Field = dravcore::CDataField3D<float>;
using namespace vlx::advectFieldPorts;

using vlxtest::fill;

void makeGrid(Field& f, int64_t n, int64_t ox = 0) {
  vlxtest::makeGrid(f, 1.0f, ox, 0, 0, n, n, n, dravcore::kReallocNever);
}

std::vector<std::string> linesOfSeverity(int32_t severity) {
  std::vector<std::string> out;
  for (const auto& e : Host::GetLogEntries())
    if (e.severity == severity) out.push_back(e.text);
  return out;
}

class AdvectFieldNode : public ::testing::Test {
 protected:
  static constexpr int64_t kN = 12;

  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_AdvectField_Register(registrar_->Sdk());
    const Host::NodeDesc* desc = registrar_->FindNode("VLX_AdvectField");
    ASSERT_NE(desc, nullptr);
    node_ = std::make_unique<Host::NodeInstance>(
        "advect", *desc, Host::NodeCallbacks{VLX_AdvectField_Init, VLX_AdvectField_Evaluate, VLX_AdvectField_Term});
    // Velocity one voxel per unit time along x; a smooth blob as the source.
    for (int c = 0; c < 3; ++c) {
      makeGrid(*velocity_[c].field, kN);
      fill(*velocity_[c].field, [c](int64_t, int64_t, int64_t) { return c == 0 ? 1.0f : 0.0f; });
    }
    makeGrid(*source_.field, kN);
    fill(*source_.field, [](int64_t i, int64_t j, int64_t k) {
      return std::exp(-0.1f * float((i - 5) * (i - 5) + (j - 6) * (j - 6) + (k - 6) * (k - 6)));
    });
    original_ = vlxtest::values(*source_.field);
    fieldStream_t* streams[] = {&velocity_[0], &velocity_[1], &velocity_[2], &source_,
                                &destination_, &aux_[0],      &aux_[1],      &aux_[2]};
    for (uint32_t port = kPortVelocityX; port <= kPortAux3; ++port)
      ASSERT_TRUE(node_->SetInput(port, Host::CustomPointer(streams[port])).Succeeded());
    ASSERT_TRUE(node_->SetInput(kPortDt, Host::Single(1.0f)).Succeeded());
    ASSERT_TRUE(node_->Init().Succeeded());
  }
  void TearDown() override {
    if (!node_->GetUserData().IsEmpty()) node_->Term();
  }

  int32_t status() const { return Host::ElementOf<int32_t>(node_->GetOutput(200), 0, 0); }
  std::vector<uint64_t> stamps() const {
    std::vector<uint64_t> s;
    for (const fieldStream_t* f :
         {&velocity_[0], &velocity_[1], &velocity_[2], &source_, &destination_, &aux_[0], &aux_[1], &aux_[2]})
      s.push_back(f->changeStamp);
    return s;
  }
  void evaluateAt(double frame) {
    node_->SetTime(CTime(frame));
    ASSERT_TRUE(node_->Evaluate(200).Succeeded());
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  fieldStream_t velocity_[3], source_, destination_, aux_[3];
  std::vector<float> original_;
};

}  // namespace

TEST_F(AdvectFieldNode, DefinitionHasItsPorts) {
  const Host::NodeDesc& d = node_->Desc();
  EXPECT_EQ(d.categories, "Vortalis");
  EXPECT_EQ(d.threadingModel, 1u);
  const char* const fieldPorts[] = {"FieldVelocityX", "FieldVelocityY", "FieldVelocityZ", "FieldDataSrc",
                                    "FieldDataDst",   "FieldAux1",      "FieldAux2",      "FieldAux3"};
  for (uint32_t id = 0; id < 8; ++id) {
    const Host::PortDesc* p = d.FindPort(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, fieldPorts[id]);
    EXPECT_EQ(p->customTypes, std::vector<std::string>{"VLX_Stream_1.4"});
    EXPECT_EQ(p->structure, StructSingle);
    EXPECT_EQ(p->group, 100u);
  }
  EXPECT_EQ(d.FindPort(kPortBypass)->name, "Bypass");
  EXPECT_EQ(d.FindPort(kPortBypass)->defaultValue.GetBool(), false);
  EXPECT_EQ(d.FindPort(kPortType)->name, "Type");
  EXPECT_EQ(d.FindPort(kPortType)->dataType, uint32_t(DataLong));
  EXPECT_EQ(d.FindPort(kPortDt)->name, "dT");
  EXPECT_FLOAT_EQ(d.FindPort(kPortDt)->defaultValue.GetFloat(), 0.04f);
  EXPECT_EQ(d.FindPort(kPortSpaceScale)->name, "SpaceScale");
  EXPECT_FLOAT_EQ(d.FindPort(kPortSpaceScale)->defaultValue.GetFloat(), 1.0f);
  const Host::PortDesc* obstacles = d.FindPort(kPortObstacles);
  EXPECT_EQ(obstacles->name, "Obstacles");
  EXPECT_EQ(obstacles->customTypes, std::vector<std::string>{"VLX_SDF_1.2"});
  EXPECT_EQ(obstacles->structure, StructAny);
  ASSERT_NE(d.FindOutput("Status"), nullptr);
  EXPECT_EQ(d.FindOutput("Status")->id, 200u);
}

// One linear step: the destination takes the velocity's grid and the moved field; "SpaceScale"
// plays no part; the source and destination streams are stamped, the velocity streams are not.
TEST_F(AdvectFieldNode, LinearStepMovesTheFieldAndStampsWhatChanged) {
  makeGrid(*destination_.field, 4, /*ox=*/8);
  ASSERT_TRUE(node_->SetInput(kPortSpaceScale, Host::Single(3.0f)).Succeeded());
  const std::vector<uint64_t> before = stamps();
  evaluateAt(1);
  EXPECT_EQ(status(), 0);
  const Field& dst = *destination_.field;
  ASSERT_TRUE(Field::sameTopology(dst, *velocity_[0].field));
  for (int64_t k = 1; k < kN - 1; ++k)
    for (int64_t j = 1; j < kN - 1; ++j)
      for (int64_t i = 2; i < kN - 1; ++i) ASSERT_EQ(dst.at(i, j, k), original_[size_t(dst.index(i - 1, j, k))]);
  const std::vector<uint64_t> after = stamps();
  for (int s = 0; s < 3; ++s) EXPECT_EQ(after[s], before[s]) << "velocity " << s;
  EXPECT_GT(after[kPortSource], before[kPortSource]);
  EXPECT_GT(after[kPortDestination], before[kPortDestination]);
  EXPECT_EQ(after[5], before[5]);  // the auxiliary fields are not read by Type 0
  EXPECT_TRUE(Host::GetLogEntries().empty());
}

// Evaluations that do nothing: no field changes, nothing stamped, "Status" 0, no message.
struct noStepCase_t {
  const char* name;
  void (*set)(Host::NodeInstance& node);
};
const noStepCase_t kNoStepCases[] = {
    {"Bypass", [](Host::NodeInstance& n) { n.SetInput(kPortBypass, Host::Single(true)); }},
    {"Type1", [](Host::NodeInstance& n) { n.SetInput(kPortType, Host::Single(int32_t(1))); }},
    {"Type3", [](Host::NodeInstance& n) { n.SetInput(kPortType, Host::Single(int32_t(3))); }},
    {"Type7", [](Host::NodeInstance& n) { n.SetInput(kPortType, Host::Single(int32_t(7))); }},
    {"NoDestination", [](Host::NodeInstance& n) { n.ClearInput(kPortDestination); }},
};

class AdvectFieldNodeWithoutAStep : public AdvectFieldNode, public ::testing::WithParamInterface<noStepCase_t> {};

TEST_P(AdvectFieldNodeWithoutAStep, NothingHappens) {
  GetParam().set(*node_);
  const std::vector<uint64_t> before = stamps();
  evaluateAt(1);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(stamps(), before);
  EXPECT_EQ(vlxtest::values(*source_.field), original_);
  EXPECT_TRUE(destination_.field->empty());
  EXPECT_TRUE(Host::GetLogEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AdvectFieldNodeWithoutAStep, ::testing::ValuesIn(kNoStepCases),
                         [](const ::testing::TestParamInfo<noStepCase_t>& info) {
                           return std::string(info.param.name);
                         });

// A missing velocity component is worth a warning.
TEST_F(AdvectFieldNode, MissingVelocityComponentWarns) {
  node_->ClearInput(kPortVelocityY);
  evaluateAt(1);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(linesOfSeverity(4),
            std::vector<std::string>{"[VLX][Node:AdvectField]: Some of velocity channel is not defined"});
}

// A scheme that refuses its fields: "Status" 1, the scheme's warning, and only a field this
// evaluation resized is stamped.
TEST_F(AdvectFieldNode, RefusedStepReportsFailureAndStampsNothingUnchanged) {
  makeGrid(*source_.field, kN, /*ox=*/4);  // the source is on another grid than the velocity
  makeGrid(*destination_.field, kN);
  const std::vector<float> source = vlxtest::values(*source_.field);
  std::vector<uint64_t> before = stamps();
  evaluateAt(1);
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(stamps(), before);
  EXPECT_EQ(vlxtest::values(*source_.field), source);
  EXPECT_EQ(
      linesOfSeverity(4),
      std::vector<std::string>{"[VLX][AdvectLinear]: Some of input fields are invalid or have mismatched topology!"});

  // A destination of another size is resized to the velocity's grid: that is a change.
  makeGrid(*destination_.field, 5);
  before = stamps();
  evaluateAt(2);
  EXPECT_EQ(status(), 1);
  const std::vector<uint64_t> after = stamps();
  EXPECT_EQ(after[kPortSource], before[kPortSource]);
  EXPECT_GT(after[kPortDestination], before[kPortDestination]);

  // The same stream as source and destination is refused too.
  makeGrid(*source_.field, kN);
  ASSERT_TRUE(node_->SetInput(kPortDestination, Host::CustomPointer(&source_)).Succeeded());
  evaluateAt(3);
  EXPECT_EQ(status(), 1);
}

// The smart scheme carries its gradient output into the next evaluation while the time
// advances and Type stays 2; the same time, or another Type in between, starts it afresh.
TEST_F(AdvectFieldNode, SmartHistoryLivesWhileTimeAdvances) {
  ASSERT_TRUE(node_->SetInput(kPortType, Host::Single(int32_t(2))).Succeeded());
  fill(*velocity_[0].field, [](int64_t, int64_t, int64_t) { return 0.4f; });
  fill(*velocity_[1].field, [](int64_t, int64_t, int64_t) { return -0.3f; });
  const auto stepFromOriginal = [&](double frame) {
    std::copy(original_.begin(), original_.end(), source_.field->data.data);
    evaluateAt(frame);
    EXPECT_EQ(status(), 0);
    return vlxtest::values(*destination_.field);
  };
  const std::vector<float> fresh = stepFromOriginal(1);
  // The gradient of the step is in the auxiliary fields (the blob falls off to the right of x = 5).
  EXPECT_LT(aux_[0].field->at(7, 6, 6), 0.0f);
  EXPECT_NE(stepFromOriginal(2), fresh);  // with the history of frame 1
  EXPECT_EQ(stepFromOriginal(2), fresh);  // same time: history cleared
  ASSERT_TRUE(node_->SetInput(kPortType, Host::Single(int32_t(0))).Succeeded());
  stepFromOriginal(3);
  ASSERT_TRUE(node_->SetInput(kPortType, Host::Single(int32_t(2))).Succeeded());
  EXPECT_EQ(stepFromOriginal(4), fresh);  // Type 0 at frame 3 cleared it
}

// An obstacle imposes its "velocity" attribute inside it and blanks the source there afterwards;
// the destination keeps the advected values.
TEST_F(AdvectFieldNode, ObstaclesSetVelocityAndBlankTheSource) {
  for (int c = 0; c < 3; ++c) fill(*velocity_[c].field, [](int64_t, int64_t, int64_t) { return 0.0f; });
  fill(*source_.field, [](int64_t, int64_t, int64_t) { return 1.0f; });
  dravcore::sdfStream_t obstacle;
  dravcore::sdfPool_t& pool = obstacle.pools.emplace_back();
  makeGrid(pool.distance, kN);
  // Positive inside the cube |p - (6, 6, 6)| <= 2, deepest (2) at its centre.
  fill(pool.distance, [](int64_t i, int64_t j, int64_t k) {
    return 2.0f - float(std::max({std::abs(i - 6), std::abs(j - 6), std::abs(k - 6)}));
  });
  pool.largestValue = 2.0f;
  auto* attribute = dravcore::attr_t<dravcore::vec3_t<float>>::create(dravcore::vec3_t<float>(0.5f, 0.0f, 0.0f));
  ASSERT_NE(attribute, nullptr);
  ASSERT_TRUE(attribute->resize(pool.distance.topology.count));
  pool.attributes["velocity"] = attribute;
  ASSERT_TRUE(node_->SetInput(kPortObstacles, Host::CustomPointer(&obstacle)).Succeeded());

  evaluateAt(1);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(velocity_[0].field->at(6, 6, 6), 0.5f);  // inside
  EXPECT_EQ(velocity_[0].field->at(6, 6, 9), 0.0f);  // outside
  EXPECT_EQ(source_.field->at(6, 6, 6), 0.0f);
  EXPECT_EQ(source_.field->at(6, 6, 9), 1.0f);
  EXPECT_EQ(destination_.field->at(6, 6, 6), 1.0f);
  EXPECT_TRUE(Host::GetLogEntries().empty());
}

TEST_F(AdvectFieldNode, LifeCycleFaults) {
  EXPECT_FALSE(node_->Init().Succeeded());  // the cache is there already
  ASSERT_TRUE(node_->Term().Succeeded());
  EXPECT_TRUE(node_->GetUserData().IsEmpty());
  EXPECT_FALSE(node_->Evaluate(200).Succeeded());
  EXPECT_EQ(status(), 1);
  EXPECT_FALSE(node_->Term().Succeeded());
  const std::string suffix = "| file=src/core_system/logging.h; line=1236";
  EXPECT_EQ(linesOfSeverity(1), (std::vector<std::string>{
                                    "[VLX][Node:AdvectField]: Fatal, unknow data is present on initialization" + suffix,
                                    "[VLX][Node:AdvectField]: Fatal, unable to find cache data on eval" + suffix,
                                    "[VLX][Node:AdvectField]:  Fatal, no data on termination" + suffix}));
}
