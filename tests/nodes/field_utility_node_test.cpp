// The FieldUtility node through the host: parameter checks, stamps, and a few operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;

// Runs the FieldUtility node's Evaluate over three fixture-owned streams. Each stream is a
// 10x10x10 grid at cell size 1 filled with -1, so any written voxel stands out. The helper run
// resets every stream's changeStamp to 1. It then passes the chosen streams as a custom-pointer
// array, an integer input whose first element picks the operation, and a float parameter input,
// and evaluates port 200. A stamp still at 1 afterwards is how the tests detect a refused
// operation. Init is never called, and TearDown requires the host's fault list to stay empty.
VLX_EXPORT CStatus VLX_FieldUtility_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_FieldUtility_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_FieldUtility_Term(CRef& in_ctxt);

namespace utilityPorts = vlx::fieldUtilityPorts;

namespace {

class FieldUtilityNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    // Faults are cleared so that TearDown judges only faults raised by this test.
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_FieldUtility_Register(registrar_->Sdk());
    node_ = std::make_unique<Host::NodeInstance>(
        "utility", *registrar_->FindNode("VLX_FieldUtility"),
        Host::NodeCallbacks{VLX_FieldUtility_Init, VLX_FieldUtility_Evaluate, VLX_FieldUtility_Term});
    for (fieldStream_t* s : {&x_, &y_, &z_}) {
      // Every grid gets 10*10*10 = 1000 voxels. CopyScalarParameters needs exactly that many
      // values, and the tiny-cell test counts that many voxels.
      EXPECT_TRUE(s->field->resize(1.0f, 0, 0, 0, 10, 10, 10, 2));
      for (float& v : s->field->data) v = -1.0f;
    }
  }
  void TearDown() override { EXPECT_TRUE(Host::GetFaults().empty()); }

  void run(std::vector<fieldStream_t*> fields, Host::PortValue ints, Host::PortValue floats) {
    // All three stamps are reset, not just those of the streams passed in. This way a leftover
    // stamp from an earlier run cannot pass for a new one.
    for (fieldStream_t* s : {&x_, &y_, &z_}) s->changeStamp = 1;
    // The typed pointers are widened to const void*, the element type CustomPointerArray takes.
    std::vector<const void*> objects(fields.begin(), fields.end());
    ASSERT_TRUE(node_->SetInput(utilityPorts::kPortFields, Host::CustomPointerArray(objects)).Succeeded());
    ASSERT_TRUE(node_->SetInput(utilityPorts::kPortIntegers, std::move(ints)).Succeeded());
    ASSERT_TRUE(node_->SetInput(utilityPorts::kPortScalars, std::move(floats)).Succeeded());
    ASSERT_TRUE(node_->Evaluate(200).Succeeded());
  }
  // Uses exact float equality, which suits values written as whole constants like 1.0 or 0.0.
  int count(const fieldStream_t& s, float value) const {
    int n = 0;
    for (float v : s.field->data) n += v == value;
    return n;
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  fieldStream_t x_, y_, z_;
};

}  // namespace

TEST_F(FieldUtilityNode, SphereAndItsParameterChecks) {
  const std::vector<float> sphere = {5, 5, 5, 0, 0, 0, 2, 0, 1, 0, 0};
  // Operation 0 with eleven scalars sets exactly 33 voxels to 1 and stamps x_.
  run({&x_}, Host::Array(std::vector<int32_t>{0}), Host::Array(sphere));
  EXPECT_EQ(count(x_, 1.0f), 33);
  EXPECT_NE(x_.changeStamp, 1u);

  // Ten scalars, two integers, a single integer: nothing happens, nothing is stamped.
  run({&x_}, Host::Array(std::vector<int32_t>{0}), Host::Array(std::vector<float>(10, 0.0f)));
  run({&x_}, Host::Array(std::vector<int32_t>{0, 1}), Host::Array(sphere));
  EXPECT_EQ(x_.changeStamp, 1u);
  EXPECT_TRUE(Host::GetLogEntries().empty());
  // Passing the integer as a single value instead of an array is the only case here that logs
  // "Invalid parameters passed!".
  run({&x_}, Host::Single(int32_t(0)), Host::Array(sphere));
  EXPECT_EQ(x_.changeStamp, 1u);
  ASSERT_EQ(Host::GetLogEntries().size(), 1u);
  EXPECT_EQ(Host::GetLogEntries()[0].text, "[VLX][Node:FieldUtility]: Invalid parameters passed!");

  // An operation number without an operation stamps every stream.
  run({&x_, &y_}, Host::Array(std::vector<int32_t>{6}), Host::Array(sphere));
  EXPECT_NE(x_.changeStamp, 1u);
  EXPECT_NE(y_.changeStamp, 1u);
}

TEST_F(FieldUtilityNode, VectorOperationsNeedThreeFieldsOnOneGrid) {
  // Operation 2 with parameters 0,0,0,1,1,1 leaves each component's voxel index at that voxel:
  // (7,2,3) reads 7 in x_ and 3 in z_.
  run({&x_, &y_, &z_}, Host::Array(std::vector<int32_t>{2}), Host::Array(std::vector<float>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(x_.field->at(7, 2, 3), 7.0f);
  EXPECT_EQ(z_.field->at(7, 2, 3), 3.0f);

  // z on another grid: nothing, no stamps.
  ASSERT_TRUE(z_.field->resize(1.0f, 4, 0, 0, 10, 10, 10, 2));
  run({&x_, &y_, &z_}, Host::Array(std::vector<int32_t>{4}), Host::Array(std::vector<float>{9, 9, 9, 1}));
  EXPECT_EQ(x_.field->at(7, 2, 3), 7.0f);
  EXPECT_EQ(x_.changeStamp, 1u);

  // The radial pull refuses a zero radius or strength.
  ASSERT_TRUE(z_.field->resize(1.0f, 0, 0, 0, 10, 10, 10, 2));
  run({&x_, &y_, &z_}, Host::Array(std::vector<int32_t>{3}), Host::Array(std::vector<float>{5, 5, 5, 0, 1}));
  EXPECT_EQ(x_.changeStamp, 1u);
}

TEST_F(FieldUtilityNode, CopyScalarParametersNeedsOneValuePerVoxel) {
  // The 1000 values equal their index. Reading 123 at (3,2,1) shows x varies fastest: 3 + 2*10 +
  // 1*100 = 123.
  std::vector<float> values(1000);
  for (int i = 0; i < 1000; ++i) values[i] = float(i);
  run({&x_}, Host::Array(std::vector<int32_t>{5}), Host::Array(values));
  EXPECT_EQ(x_.field->at(3, 2, 1), 123.0f);
  // With 999 values, one short of a value per voxel, the copy is refused and x_ is not stamped.
  values.pop_back();
  run({&x_}, Host::Array(std::vector<int32_t>{5}), Host::Array(values));
  EXPECT_EQ(x_.changeStamp, 1u);
}

TEST_F(FieldUtilityNode, TinyCellSizeIsRefusedWithAWarning) {
  run({&x_}, Host::Array(std::vector<int32_t>{1}),
      Host::Array(std::vector<float>{0, 0, 0, 0.5f, 0.5f, 0.5f, 1, 2, 1, 2, 1e-7f}));
  // Even though no sphere is drawn, all 1000 voxels end up at 0 instead of -1. A single warning is
  // logged.
  EXPECT_EQ(count(x_, 0.0f), 1000);
  ASSERT_EQ(Host::GetLogEntries().size(), 1u);
  EXPECT_EQ(Host::GetLogEntries()[0].text,
            "[VLX][Node:FieldUtility]: Cell size too small for the field, no spheres drawn!");
}
