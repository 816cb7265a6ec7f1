// The custom-value port readers, fed with fake producer objects of each kind.
#include <gtest/gtest.h>

#include "node_support/node_helpers.h"
#include "xsi/host_runtime.h"

using namespace XSI;

namespace {

// The tests set kind to the reader index expected to yield the object: 1 field, 2 SDF, 3 scalar
// medium, 4 colour medium. The tests never inspect payload.
struct FakeObject {
  uint8_t kind;
  int payload;
};

enum : uint32_t { kSinglePort = 1, kArrayPort = 2 };

// What the evaluation saw on each port, per reader kind (1..4).
std::vector<const void*> g_seen[2][5];

// For each port, all five lists are cleared and then filled from the four readers, so every
// evaluation replaces the previous results; index 0 stays empty.
CStatus evaluateReaders(ICENodeContext& ctx) {
  const uint32_t ports[2] = {kSinglePort, kArrayPort};
  for (int p = 0; p < 2; ++p) {
    for (auto& s : g_seen[p]) s.clear();
    for (auto* o : vlx::getFieldRefInputs(ctx, ports[p])) g_seen[p][1].push_back(o);
    for (auto* o : vlx::getSDFRefInputs(ctx, ports[p])) g_seen[p][2].push_back(o);
    for (auto* o : vlx::getScalarMediumInputs(ctx, ports[p])) g_seen[p][3].push_back(o);
    for (auto* o : vlx::getColorMediumInputs(ctx, ports[p])) g_seen[p][4].push_back(o);
  }
  return CStatus::OK;
}

class PortReaders : public ::testing::Test {
 protected:
  // The node description is built by hand. The single and array ports differ only in id, structure
  // and name, and both accept the same two custom types; output 200 exists because evaluation
  // targets an output port.
  void SetUp() override {
    desc_.name = "Readers";
    Host::PortDesc single;
    single.id = kSinglePort;
    single.dataType = DataCustomType;
    single.customTypes = {"VLX_Stream_1.4", "VLX_SDF_1.2"};
    single.name = single.uniqueName = "Single";
    Host::PortDesc array = single;
    array.id = kArrayPort;
    array.structure = StructArray;
    array.name = array.uniqueName = "Array";
    Host::PortDesc status;
    status.id = 200;
    status.isOutput = true;
    status.dataType = DataLong;
    status.name = status.uniqueName = "Status";
    desc_.inputs = {single, array};
    desc_.outputs = {status};
    node_ =
        std::make_unique<Host::NodeInstance>("readers", desc_, Host::NodeCallbacks{nullptr, evaluateReaders, nullptr});
  }
  // Because the ASSERT sits in a helper, a failure returns only from evaluate(), not from the
  // calling test.
  void evaluate() { ASSERT_TRUE(node_->Evaluate(200).Succeeded()); }

  Host::NodeDesc desc_;
  std::unique_ptr<Host::NodeInstance> node_;
  FakeObject field1{1, 10}, field2{1, 11}, sdf{2, 20}, scalarMedium{3, 30}, colorMedium{4, 40};
};

}  // namespace

// A field object on the single port comes out through the field reader and no other.
TEST_F(PortReaders, SinglePortYieldsOnlyItsKind) {
  ASSERT_TRUE(node_->SetInput(kSinglePort, Host::CustomPointer(&field1)).Succeeded());
  evaluate();
  ASSERT_EQ(g_seen[0][1].size(), 1u);
  EXPECT_EQ(g_seen[0][1][0], &field1);
  EXPECT_TRUE(g_seen[0][2].empty());
}

// Each reader takes only objects of its own kind from the mixed array and keeps them in port
// order, so field1 comes before field2 even with other kinds between them.
TEST_F(PortReaders, ArrayPortKeepsPortOrderAndSkipsOtherKinds) {
  ASSERT_TRUE(
      node_->SetInput(kArrayPort, Host::CustomPointerArray({&field1, &sdf, &scalarMedium, &field2, &colorMedium}))
          .Succeeded());
  evaluate();
  EXPECT_EQ(g_seen[1][1], (std::vector<const void*>{&field1, &field2}));
  EXPECT_EQ(g_seen[1][2], (std::vector<const void*>{&sdf}));
  EXPECT_EQ(g_seen[1][3], (std::vector<const void*>{&scalarMedium}));
  EXPECT_EQ(g_seen[1][4], (std::vector<const void*>{&colorMedium}));
}

// A second sub-array is added to the value; its field must not appear.
TEST_F(PortReaders, OnlySubArrayZeroIsRead) {
  Host::PortValue v = Host::CustomPointerArray({&field1});
  v.subs.push_back(Host::CustomPointerArray({&field2}).subs[0]);
  ASSERT_TRUE(node_->SetInput(kArrayPort, v).Succeeded());
  evaluate();
  EXPECT_EQ(g_seen[1][1], (std::vector<const void*>{&field1}));
}

// Four inputs carry no object: nothing connected, an empty custom value, a null pointer, and a
// value too short to hold an address.
TEST_F(PortReaders, UnconnectedEmptyNullAndWrongSizedValuesYieldNothing) {
  evaluate();  // nothing connected
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(g_seen[0][k].empty() && g_seen[1][k].empty());

  ASSERT_TRUE(node_->SetInput(kSinglePort, Host::Single(CCustomValue{})).Succeeded());  // empty value
  evaluate();
  EXPECT_TRUE(g_seen[0][1].empty());

  ASSERT_TRUE(node_->SetInput(kSinglePort, Host::CustomPointer(nullptr)).Succeeded());
  evaluate();
  EXPECT_TRUE(g_seen[0][1].empty());

  // A 4-byte value is never read as an address.
  const uint32_t shortValue = 1;
  ASSERT_TRUE(node_->SetInput(kSinglePort, Host::Single(CCustomValue{&shortValue, 4})).Succeeded());
  evaluate();
  EXPECT_TRUE(g_seen[0][1].empty());
}
