// MatchTopology, SwapBuffers and ResizeField through the host.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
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

// MatchTopology and SwapBuffers are driven by Evaluate alone; ResizeField also needs Init and
// Term, and an Evaluate before Init fails.
VLX_EXPORT CStatus VLX_MatchTopology_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_SwapBuffers_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_ResizeField_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_ResizeField_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_ResizeField_Term(CRef& in_ctxt);

namespace matchPorts = vlx::matchTopologyPorts;
namespace resizePorts = vlx::resizeFieldPorts;
namespace swapPorts = vlx::swapBuffersPorts;

namespace {

using Field = dravcore::CDataField3D<float>;

// The stamp is set to 1 so a test can tell a restamp by comparing against 1; a failed ASSERT here
// returns only from this helper, not from the calling test.
void fill(fieldStream_t& s, const char* name, float voxel, int64_t n, float value) {
  s.field->setName(name);
  ASSERT_TRUE(s.field->resize(voxel, 0, 0, 0, n, n, n, 2));
  for (float& v : s.field->data) v = value;
  s.changeStamp = 1;
}

class GridNodes : public ::testing::Test {
 protected:
  // Log and faults are cleared so each test counts only its own lines; the nodes are bare
  // NodeInstances, evaluated on port 200 without a graph.
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_MatchTopology_Register(registrar_->Sdk());
    VLX_SwapBuffers_Register(registrar_->Sdk());
    VLX_ResizeField_Register(registrar_->Sdk());
    match_ = std::make_unique<Host::NodeInstance>("match", *registrar_->FindNode("VLX_MatchTopology"),
                                                  Host::NodeCallbacks{nullptr, VLX_MatchTopology_Evaluate, nullptr});
    swap_ = std::make_unique<Host::NodeInstance>("swap", *registrar_->FindNode("VLX_SwapBuffers"),
                                                 Host::NodeCallbacks{nullptr, VLX_SwapBuffers_Evaluate, nullptr});
    resize_ = std::make_unique<Host::NodeInstance>(
        "resize", *registrar_->FindNode("VLX_ResizeField"),
        Host::NodeCallbacks{VLX_ResizeField_Init, VLX_ResizeField_Evaluate, VLX_ResizeField_Term});
  }
  // Any fault the host recorded during the test fails it.
  void TearDown() override { EXPECT_TRUE(Host::GetFaults().empty()); }

  // Both stream inputs are cleared first so a pointer from an earlier call never stays connected;
  // a null stream leaves that port unconnected.
  void matchWith(fieldStream_t* reference, fieldStream_t* result, int32_t mode) {
    match_->ClearInput(matchPorts::kPortReference);
    match_->ClearInput(matchPorts::kPortResult);
    if (reference) {
      ASSERT_TRUE(match_->SetInput(matchPorts::kPortReference, Host::CustomPointer(reference)).Succeeded());
    }
    if (result) {
      ASSERT_TRUE(match_->SetInput(matchPorts::kPortResult, Host::CustomPointer(result)).Succeeded());
    }
    ASSERT_TRUE(match_->SetInput(matchPorts::kPortMode, Host::Single(mode)).Succeeded());
    ASSERT_TRUE(match_->Evaluate(200).Succeeded());
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> match_, swap_, resize_;
};

}  // namespace

TEST_F(GridNodes, MatchTopologyModes) {
  struct modeCase_t {
    int32_t mode;
    float expected;  // Result's value at a voxel of the overlap afterwards
  };
  // Modes 0, 7 and -1 leave 0 at the overlap voxel, mode 1 takes the reference's 5, mode 2 keeps
  // the result's own 3.
  const modeCase_t cases[] = {{0, 0.0f}, {7, 0.0f}, {-1, 0.0f}, {1, 5.0f}, {2, 3.0f}};
  for (const modeCase_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    fieldStream_t ref, res;
    fill(ref, "reference", 0.5f, 32, 5.0f);
    fill(res, "result", 1.0f, 16, 3.0f);
    matchWith(&ref, &res, c.mode);
    EXPECT_TRUE(Field::sameTopology(*ref.field, *res.field));
    EXPECT_EQ(res.field->at(4, 4, 4), c.expected);
    // Only the grid is matched: the result keeps its own name, the reference keeps its stamp of 1.
    EXPECT_STREQ(res.field->name, "result");
    EXPECT_NE(res.changeStamp, 1u);
    EXPECT_EQ(ref.changeStamp, 1u);
  }
}

// With one stream on both ports, every mode keeps its 8^3 = 512 voxels and their values yet still
// stamps it; with no reference nothing is stamped.
TEST_F(GridNodes, MatchTopologyWithOneFieldOnBothPortsOrOnlyOnePort) {
  for (int32_t mode : {0, 1, 2}) {
    fieldStream_t a;
    fill(a, "a", 1.0f, 8, 4.0f);
    matchWith(&a, &a, mode);
    EXPECT_EQ(a.field->topology.count, 512) << "mode " << mode;
    EXPECT_EQ(a.field->at(3, 3, 3), 4.0f);
    EXPECT_NE(a.changeStamp, 1u);
  }
  fieldStream_t a;
  fill(a, "a", 1.0f, 8, 4.0f);
  matchWith(nullptr, &a, 0);
  EXPECT_EQ(a.changeStamp, 1u);
}

// The grids change hands, so a gets b's 4-voxel grid holding 2 and b gets the 8-voxel one, while
// each field keeps its own name.
TEST_F(GridNodes, SwapBuffersExchangesGridsKeepsNames) {
  fieldStream_t a, b;
  fill(a, "a", 1.0f, 8, 1.0f);
  fill(b, "b", 0.5f, 4, 2.0f);
  ASSERT_TRUE(swap_->SetInput(swapPorts::kPortA, Host::CustomPointer(&a)).Succeeded());
  ASSERT_TRUE(swap_->SetInput(swapPorts::kPortB, Host::CustomPointer(&b)).Succeeded());
  ASSERT_TRUE(swap_->Evaluate(200).Succeeded());
  EXPECT_EQ(a.field->topology.nx, 4);
  EXPECT_EQ(a.field->data[0], 2.0f);
  EXPECT_EQ(b.field->topology.nx, 8);
  EXPECT_STREQ(a.field->name, "a");
  EXPECT_NE(a.changeStamp, 1u);
  EXPECT_NE(b.changeStamp, 1u);

  // One port: that stream is stamped, its field unchanged.
  swap_->ClearInput(swapPorts::kPortB);
  // The stamp is reset so the one-port evaluation below is seen to stamp a again.
  a.changeStamp = 1;
  ASSERT_TRUE(swap_->Evaluate(200).Succeeded());
  EXPECT_EQ(a.field->topology.nx, 4);
  EXPECT_NE(a.changeStamp, 1u);
}

TEST_F(GridNodes, ResizeFieldSkipsUnchangedInputsAndChecksItsLifeCycle) {
  // Evaluate before Init: the fatal line and a failure.
  fieldStream_t a, b;
  fill(a, "a", 1.0f, 8, 1.0f);
  fill(b, "b", 1.0f, 8, 1.0f);
  ASSERT_TRUE(resize_->SetInput(resizePorts::kPortFields, Host::CustomPointerArray({&a, &b})).Succeeded());
  // Before Init the evaluation fails with exactly one log line, the cache message checked below.
  EXPECT_FALSE(resize_->Evaluate(200).Succeeded());
  ASSERT_EQ(Host::GetLogEntries().size(), 1u);
  EXPECT_EQ(Host::GetLogEntries()[0].text.rfind("[VLX][Node:ResizeField]: Unable to find cache data on eval", 0), 0u);

  ASSERT_TRUE(resize_->Init().Succeeded());
  ASSERT_TRUE(resize_->SetInput(resizePorts::kPortVoxelSize, Host::Single(1.0f)).Succeeded());
  // With a voxel of 1 the box -20 .. 20 gives ox -20 and nx = 40 / 1 = 40.
  ASSERT_TRUE(resize_->Evaluate(200).Succeeded());  // defaults: box -20 .. 20
  EXPECT_EQ(a.field->topology.ox, -20);
  EXPECT_EQ(a.field->topology.nx, 40);
  EXPECT_EQ(b.field->topology.nx, 40);
  // Index 20 on a grid starting at -20 is world 0, where the old 8^3 field began with value 1.
  EXPECT_EQ(a.field->at(20, 20, 20), 1.0f);  // content kept at its world position

  // A second evaluation with unchanged inputs keeps the same storage pointer, yet the stream is
  // still stamped.
  const float* storage = a.field->data.data;
  a.changeStamp = 1;
  ASSERT_TRUE(resize_->Evaluate(200).Succeeded());
  EXPECT_EQ(a.field->data.data, storage);
  EXPECT_NE(a.changeStamp, 1u);

  // Bypass: nothing, not even a stamp.
  ASSERT_TRUE(resize_->SetInput(resizePorts::kPortBypass, Host::Single(true)).Succeeded());
  a.changeStamp = 1;
  ASSERT_TRUE(resize_->Evaluate(200).Succeeded());
  EXPECT_EQ(a.changeStamp, 1u);
  ASSERT_TRUE(resize_->Term().Succeeded());
  // Term succeeds once after Init; a second Term fails.
  EXPECT_FALSE(resize_->Term().Succeeded());
}

// Grids of the box for every field above the memory limit: one error line, nothing resized.
TEST_F(GridNodes, ResizeFieldRefusesGridsAboveTheMemoryLimit) {
  // The limit is set to 1 << 20 bytes, 1 MiB; the value returned is the previous limit, put back
  // at the end.
  const int64_t previous = dravcore::setEvaluationMemoryLimit(int64_t(1) << 20);
  fieldStream_t a, b;
  fill(a, "a", 1.0f, 8, 1.0f);
  fill(b, "b", 1.0f, 8, 1.0f);
  ASSERT_TRUE(resize_->Init().Succeeded());
  ASSERT_TRUE(resize_->SetInput(resizePorts::kPortFields, Host::CustomPointerArray({&a, &b})).Succeeded());
  ASSERT_TRUE(resize_->SetInput(resizePorts::kPortVoxelSize, Host::Single(0.25f)).Succeeded());
  // 40 / 0.25 = 160 voxels a side for each of the two fields; the refusal leaves a at nx 8 and
  // logs one line.
  ASSERT_TRUE(resize_->Evaluate(200).Succeeded());  // 160^3 voxels a field
  ASSERT_EQ(Host::GetLogEntries().size(), 1u);
  EXPECT_EQ(
      Host::GetLogEntries()[0].text,
      "[VLX][Node:ResizeField]: One evaluation needs 32 MiB, above the memory limit of 1 MiB (VLX_MEMORY_LIMIT)!");
  EXPECT_EQ(a.field->topology.nx, 8);
  ASSERT_TRUE(resize_->SetInput(resizePorts::kPortVoxelSize, Host::Single(4.0f)).Succeeded());
  // With a voxel of 4 the grids fit under the limit and the test expects 16 voxels a side.
  ASSERT_TRUE(resize_->Evaluate(200).Succeeded());  // 16^3 voxels: resized
  EXPECT_EQ(a.field->topology.nx, 16);
  ASSERT_TRUE(resize_->Term().Succeeded());
  dravcore::setEvaluationMemoryLimit(previous);
}

// Inputs that empty the fields or give a grid other than the box asked for are used as given,
// with one warning each.
TEST_F(GridNodes, ResizeFieldSaysWhenTheVoxelSizeOrTheBoxMakesNoSense) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float voxel;
    CVector3f min, max;
    std::vector<std::string> warnings;
  } cases[] = {
      {1.0f, CVector3f(-2, -2, -2), CVector3f(2, 2, 2), {}},
      {0.0f,
       CVector3f(-2, -2, -2),
       CVector3f(2, 2, 2),
       {"[VLX][Node:ResizeField]: Voxelsize is below 0.001; the fields are emptied!"}},
      {-1.0f,
       CVector3f(-2, -2, -2),
       CVector3f(2, 2, 2),
       {"[VLX][Node:ResizeField]: Voxelsize is below 0.001; the fields are emptied!"}},
      {nan, CVector3f(-2, -2, -2), CVector3f(2, 2, 2), {"[VLX][Node:ResizeField]: Voxelsize is not a finite number!"}},
      {1.0f,
       CVector3f(-2, 2, -2),
       CVector3f(2, -2, 2),
       {"[VLX][Node:ResizeField]: Minpos is greater than Maxpos on y; that axis gets 4 voxels!"}},
      {1.0f,
       CVector3f(2, 2, 2),
       CVector3f(-2, -2, -2),
       {"[VLX][Node:ResizeField]: Minpos is greater than Maxpos on x; that axis gets 4 voxels!",
        "[VLX][Node:ResizeField]: Minpos is greater than Maxpos on y; that axis gets 4 voxels!",
        "[VLX][Node:ResizeField]: Minpos is greater than Maxpos on z; that axis gets 4 voxels!"}},
      {1.0f,
       CVector3f(-2, -2, -2),
       CVector3f(2, nan, 2),
       {"[VLX][Node:ResizeField]: Maxpos component y is not a finite number!"}},
  };
  // Init runs once for all cases; each case binds a fresh 8^3 stream and sets voxel size, Minpos
  // and Maxpos before evaluating.
  ASSERT_TRUE(resize_->Init().Succeeded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnings.empty() ? "plain" : c.warnings.back());
    fieldStream_t a;
    fill(a, "a", 1.0f, 8, 1.0f);
    ASSERT_TRUE(resize_->SetInput(resizePorts::kPortFields, Host::CustomPointerArray({&a})).Succeeded());
    ASSERT_TRUE(resize_->SetInput(resizePorts::kPortVoxelSize, Host::Single(c.voxel)).Succeeded());
    ASSERT_TRUE(resize_->SetInput(resizePorts::kPortMin, Host::Single(c.min)).Succeeded());
    ASSERT_TRUE(resize_->SetInput(resizePorts::kPortMax, Host::Single(c.max)).Succeeded());
    // The log is cleared after the inputs are set, so only the evaluation's own lines are
    // gathered, and of those only severity 4.
    Host::ClearLog();
    ASSERT_TRUE(resize_->Evaluate(200).Succeeded());
    std::vector<std::string> warnings;
    for (const auto& e : Host::GetLogEntries())
      if (e.severity == 4) warnings.push_back(e.text);
    // Order and count must match: a box reversed on all three axes gives three lines, x then y
    // then z.
    EXPECT_EQ(warnings, c.warnings);
  }
  ASSERT_TRUE(resize_->Term().Succeeded());
}
