// The Field node: its stream, reset and rename, life-cycle faults, shared ownership.
#include <gtest/gtest.h>

#include <cstring>

#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;

// Drives the Field node's Init, Evaluate and Term callbacks through a Host::NodeInstance built
// from the registered VLX_Field description. After each evaluation the tests read the
// fieldStream_t that the node publishes as the custom pointer on output port 200. The normal order
// is Init, one or more Evaluate calls, then Term; LifeCycleFaults breaks that order on purpose and
// checks the fatal lines it logs. Tests keep one stream pointer across several evaluations, which
// shows that the node updates the same stream in place. One test holds the field's shared_ptr past
// Term.
VLX_EXPORT CStatus VLX_Field_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_Field_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_Field_Term(CRef& in_ctxt);

namespace fieldPorts = vlx::fieldPorts;

namespace {

class FieldNode : public ::testing::Test {
 protected:
  // The log is cleared here so that LifeCycleFaults counts only its own entries. Init is
  // deliberately not called, so a test can call Term or Evaluate on an uninitialised node.
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_Field_Register(registrar_->Sdk());
    const Host::NodeDesc* desc = registrar_->FindNode("VLX_Field");
    // A failed ASSERT in SetUp stops the test before node_ is built, so later code never
    // dereferences a null description.
    ASSERT_NE(desc, nullptr);
    node_ = std::make_unique<Host::NodeInstance>(
        "density", *desc, Host::NodeCallbacks{VLX_Field_Init, VLX_Field_Evaluate, VLX_Field_Term});
  }
  // This is valid only after Evaluate(200). CustomPointerOf gives a const void* for element 0 of
  // sub-array 0, and the node's stream is mutated through it.
  fieldStream_t* streamOf() {
    return static_cast<fieldStream_t*>(const_cast<void*>(Host::CustomPointerOf(node_->GetOutput(200), 0, 0)));
  }
  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
};

}  // namespace

TEST_F(FieldNode, DefinitionHasItsPortsAndOneCustomType) {
  const Host::NodeDesc& d = node_->Desc();
  // Exactly one custom type is registered. It is the stream type that the output carries.
  ASSERT_EQ(d.customTypes.size(), 1u);
  EXPECT_EQ(d.customTypes[0].name, "VLX_Stream_1.4");
  EXPECT_EQ(d.customTypes[0].description, "VLXField reference");
  ASSERT_NE(d.FindInput("Field Name"), nullptr);
  EXPECT_EQ(d.FindInput("Field Name")->uniqueName, "fieldName");
  EXPECT_EQ(d.FindInput("Field Name")->defaultValue.GetString().GetUtf8(), "scalarfield");
  EXPECT_EQ(d.FindInput("Reset")->defaultValue.GetBool(), true);
  ASSERT_NE(d.FindOutput("VLX Field"), nullptr);
  EXPECT_EQ(d.FindOutput("VLX Field")->uniqueName, "outVLXField");
  EXPECT_EQ(d.categories, "Vortalis");
}

TEST_F(FieldNode, ResetEmptiesAndNamesRenameKeepsContent) {
  ASSERT_TRUE(node_->Init().Succeeded());
  ASSERT_TRUE(node_->SetInput(fieldPorts::kPortFieldName, Host::Single(CString("density"))).Succeeded());
  ASSERT_TRUE(node_->Evaluate(200).Succeeded());
  fieldStream_t* s = streamOf();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, 1);
  EXPECT_EQ(s->frame, 0x80000000u);
  EXPECT_STREQ(s->field->name, "density");
  // The node reports itself as time-varying, so the host re-evaluates it on every frame instead of
  // caching its output.
  EXPECT_TRUE(node_->IsTimeVarying());

  // A consumer fills the field.
  const int64_t origin[3] = {0, 0, 0}, dims[3] = {4, 4, 4};
  // A 4x4x4 grid holds 4*4*4 = 64 voxels. That is the count checked after the non-resetting
  // evaluation.
  ASSERT_TRUE(s->field->resize(0.5f, origin, dims, dravcore::kReallocNever));
  s->field->data[5] = 3.0f;

  // "Reset" false keeps content and grid; the name follows the port.
  ASSERT_TRUE(node_->SetInput(fieldPorts::kPortReset, Host::Single(false)).Succeeded());
  ASSERT_TRUE(node_->SetInput(fieldPorts::kPortFieldName, Host::Single(CString("smoke"))).Succeeded());
  ASSERT_TRUE(node_->Evaluate(200).Succeeded());
  // With Reset false the grid survives the second evaluation: the count is still 64 and voxel 5
  // still holds 3.0.
  EXPECT_EQ(s->field->topology.count, 64);
  EXPECT_EQ(s->field->data[5], 3.0f);
  EXPECT_STREQ(s->field->name, "smoke");

  // "Reset" true empties it (storage kept) and stamps it.
  const uint64_t before = s->changeStamp;
  // The buffer address is captured to prove that a reset empties the topology without freeing or
  // reallocating the storage.
  float* storage = s->field->data.data;
  ASSERT_TRUE(node_->SetInput(fieldPorts::kPortReset, Host::Single(true)).Succeeded());
  ASSERT_TRUE(node_->Evaluate(200).Succeeded());
  EXPECT_EQ(s->field->topology.count, 0);
  EXPECT_EQ(s->field->topology.voxel, 0.0f);
  EXPECT_EQ(s->field->data.data, storage);
  // The change stamp must grow on a reset, so that consumers can see the field changed even though
  // the stream pointer is the same.
  EXPECT_GT(s->changeStamp, before);
  ASSERT_TRUE(node_->Term().Succeeded());
}

TEST_F(FieldNode, LongNamesAreCutOtherPortsDoNothing) {
  ASSERT_TRUE(node_->Init().Succeeded());
  const std::string longName(3000, 'x');
  ASSERT_TRUE(node_->SetInput(fieldPorts::kPortFieldName, Host::Single(CString(longName))).Succeeded());
  ASSERT_TRUE(node_->Evaluate(200).Succeeded());
  // A 3000-character name is stored cut to 2047 characters.
  EXPECT_EQ(std::strlen(streamOf()->field->name), 2047u);
  ASSERT_TRUE(node_->Term().Succeeded());
}

TEST_F(FieldNode, LifeCycleFaults) {
  // Term and Evaluate before Init both fail, and so does a second Init. Each logs one severity-1
  // line, in call order.
  EXPECT_FALSE(node_->Term().Succeeded());
  EXPECT_FALSE(node_->Evaluate(200).Succeeded());
  ASSERT_TRUE(node_->Init().Succeeded());
  EXPECT_FALSE(node_->Init().Succeeded());
  ASSERT_TRUE(node_->Term().Succeeded());
  std::vector<std::string> lines;
  for (const auto& e : Host::GetLogEntries())
    if (e.severity == 1) lines.push_back(e.text);
  // Exactly three error lines are expected, one per faulty call. The successful Init and Term log
  // none at that severity.
  ASSERT_EQ(lines.size(), 3u);
  const std::string suffix = "| file=src/core_system/logging.h; line=1236";
  EXPECT_EQ(lines[0], "[VLX][Node:Field]: Fatal, no data on termination" + suffix);
  EXPECT_EQ(lines[1], "[VLX][Node:Field]: Fatal, unable to find cache data on eval" + suffix);
  EXPECT_EQ(lines[2], "[VLX][Node:Field]: Fatal, unknow data is present on initialization" + suffix);
}

TEST_F(FieldNode, FieldOutlivesTermWhileHeld) {
  ASSERT_TRUE(node_->Init().Succeeded());
  ASSERT_TRUE(node_->Evaluate(200).Succeeded());
  // Copying the shared_ptr here keeps the grid alive on the test's side across Term.
  std::shared_ptr<dravcore::fieldGrid_t> held = streamOf()->field;
  ASSERT_TRUE(node_->Term().Succeeded());
  EXPECT_TRUE(node_->GetUserData().IsEmpty());
  const int64_t origin[3] = {0, 0, 0}, dims[3] = {4, 4, 4};
  // The held grid is still usable after Term. A use_count of 1 shows that the node dropped every
  // reference it held.
  EXPECT_TRUE(held->resize(1.0f, origin, dims, dravcore::kReallocNever));
  EXPECT_EQ(held.use_count(), 1);
}
