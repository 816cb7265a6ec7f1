// GetFieldData's eleven outputs and its size limits, and GetFieldDataAtPos per point, through
// the host.
#include <gtest/gtest.h>

#include <cfloat>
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

// Builds a GetFieldData and a GetFieldDataAtPos instance from their registered descriptions,
// neither with an Init callback. Each test feeds them fieldStream_t objects it owns, through
// custom-pointer inputs. out() evaluates GetFieldData for a single port and returns that port's
// value, so every output is computed on its own request. GetFieldDataAtPos is evaluated on port 2,
// with positions given either per point or as one array per element. errors() keeps only
// SeverityError log lines, and TearDown requires the host fault list to stay empty.
VLX_EXPORT CStatus VLX_GetFieldData_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_GetFieldData_Term(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_GetFieldDataAtPos_Evaluate(ICENodeContext& in_ctxt);

namespace atPosPorts = vlx::getFieldDataAtPosPorts;
namespace dataPorts = vlx::getFieldDataPorts;

namespace {

class GetFieldDataNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_GetFieldData_Register(registrar_->Sdk());
    VLX_GetFieldDataAtPos_Register(registrar_->Sdk());
    data_ = std::make_unique<Host::NodeInstance>(
        "data", *registrar_->FindNode("VLX_GetFieldData"),
        Host::NodeCallbacks{nullptr, VLX_GetFieldData_Evaluate, VLX_GetFieldData_Term});
    atPos_ =
        std::make_unique<Host::NodeInstance>("atpos", *registrar_->FindNode("VLX_GetFieldDataAtPos"),
                                             Host::NodeCallbacks{nullptr, VLX_GetFieldDataAtPos_Evaluate, nullptr});
  }
  void TearDown() override { EXPECT_TRUE(Host::GetFaults().empty()); }

  // Evaluates on every call, so a value read after changing an input reflects the new input.
  const Host::PortValue& out(uint32_t port) {
    EXPECT_TRUE(data_->Evaluate(port).Succeeded());
    return data_->GetOutput(port);
  }
  std::vector<std::string> errors() {
    std::vector<std::string> lines;
    for (const Host::LogEntry& e : Host::GetLogEntries())
      if (e.severity == SeverityError) lines.push_back(e.text);
    return lines;
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> data_, atPos_;
};

// Reads element j of sub-array sub as a CVector3f. The defaults pick the single value of a
// per-object output.
CVector3f vec(const Host::PortValue& v, uint32_t sub = 0, uint32_t j = 0) {
  return Host::ElementOf<CVector3f>(v, sub, j);
}

}  // namespace

// Checks output order by name, then the AtPos declarations as the raw numbers the host receives.
TEST_F(GetFieldDataNodes, DefinitionsOutputOrderAndThreading) {
  const Host::NodeDesc& d = *registrar_->FindNode("VLX_GetFieldData");
  const std::vector<std::string> names = {"IsFieldValid", "Name",       "VoxelSize", "Resolution",
                                          "MinBBoxPos",   "MaxBBoxPos", "VoxelPos",  "VoxelData",
                                          "NbCells",      "Minval",     "Maxval"};
  ASSERT_EQ(d.outputs.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(d.outputs[i].name, names[i]);
  EXPECT_EQ(d.FindOutput("VoxelPos")->structure, uint32_t(StructArray));
  const Host::NodeDesc& a = *registrar_->FindNode("VLX_GetFieldDataAtPos");
  EXPECT_EQ(a.threadingModel, 2u);
  EXPECT_EQ(a.FindInput("Position")->structureConstraint, 1000u);
  EXPECT_EQ(a.FindInput("Position")->contextConstraint, 1001u);
  EXPECT_EQ(a.FindInput("Position")->context, uint32_t(ContextPerPoint));
}

TEST_F(GetFieldDataNodes, EveryOutputOfASmallField) {
  fieldStream_t s;
  // An origin of (-2,0,1) with dims 4x5x6 at 0.5 gives 120 voxels. The minimum corner is
  // origin*0.5 = (-1,0,0.5). The maximum is (origin+dims-1)*0.5 = (0.5,2,3).
  ASSERT_TRUE(s.field->resize(0.5f, -2, 0, 1, 4, 5, 6, 2));
  s.field->setName("density");
  // Values cycle through -3..3, so the minimum output is -3 and the maximum is 3.
  for (int64_t i = 0; i < s.field->topology.count; ++i) s.field->data[i] = float(i % 7) - 3.0f;
  ASSERT_TRUE(data_->SetInput(dataPorts::kPortField, Host::CustomPointer(&s)).Succeeded());

  EXPECT_TRUE(Host::ElementOf<bool>(out(104), 0, 0));
  EXPECT_EQ(Host::ElementOf<CString>(out(105), 0, 0).GetUtf8(), "density");
  EXPECT_EQ(Host::ElementOf<float>(out(107), 0, 0), 0.5f);
  EXPECT_EQ(vec(out(106)), CVector3f(4, 5, 6));
  EXPECT_EQ(vec(out(108)), CVector3f(-1.0f, 0.0f, 0.5f));
  EXPECT_EQ(vec(out(109)), CVector3f(0.5f, 2.0f, 3.0f));
  EXPECT_EQ(Host::ElementOf<int32_t>(out(112), 0, 0), 120);
  EXPECT_EQ(Host::ElementOf<float>(out(113), 0, 0), -3.0f);
  EXPECT_EQ(Host::ElementOf<float>(out(114), 0, 0), 3.0f);

  // Defaults: filter 0, step 1: the values 0..3 of every 7.
  const Host::PortValue& values = out(111);
  ASSERT_EQ(values.subs.size(), 1u);
  EXPECT_EQ(values.subs[0].count, 68u);  // i % 7 >= 3 for i < 120
  EXPECT_EQ(Host::ElementOf<float>(values, 0, 0), 0.0f);
  const Host::PortValue& positions = out(110);
  EXPECT_EQ(positions.subs[0].count, values.subs[0].count);
  EXPECT_EQ(vec(positions, 0, 0), CVector3f(-1.0f + 1.5f, 0.0f, 0.5f));  // voxel 3

  // The raw listing: every value in memory order.
  ASSERT_TRUE(data_->SetInput(dataPorts::kPortFilter, Host::Single(-100000.0f)).Succeeded());
  ASSERT_TRUE(data_->SetInput(dataPorts::kPortStep, Host::Single(int32_t(1))).Succeeded());
  EXPECT_EQ(out(111).subs[0].count, 120u);
  EXPECT_EQ(Host::ElementOf<float>(out(111), 0, 8), -2.0f);
  EXPECT_EQ(out(110).subs[0].count, 120u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(GetFieldDataNodes, EmptyMissingAndUnconnectedFields) {
  // Nothing connected, or a stream without a field: every output stays unwritten.
  for (int pass = 0; pass < 2; ++pass) {
    fieldStream_t s;
    if (pass == 1) {
      s.field.reset();
      ASSERT_TRUE(data_->SetInput(dataPorts::kPortField, Host::CustomPointer(&s)).Succeeded());
    }
    EXPECT_FALSE(Host::ElementOf<bool>(out(104), 0, 0));
    EXPECT_EQ(Host::ElementOf<int32_t>(out(112), 0, 0), 0);
    EXPECT_EQ(out(111).subs[0].count, 0u);
  }

  // An empty field: invalid, zero boxes, the starting extremes, lists unwritten.
  fieldStream_t e;
  ASSERT_TRUE(data_->SetInput(dataPorts::kPortField, Host::CustomPointer(&e)).Succeeded());
  EXPECT_FALSE(Host::ElementOf<bool>(out(104), 0, 0));
  EXPECT_EQ(vec(out(106)), CVector3f(0, 0, 0));
  EXPECT_EQ(vec(out(109)), CVector3f(0, 0, 0));
  EXPECT_EQ(Host::ElementOf<float>(out(113), 0, 0), FLT_MAX);
  EXPECT_EQ(Host::ElementOf<float>(out(114), 0, 0), -FLT_MAX);
  EXPECT_EQ(out(110).subs[0].count, 0u);
}

TEST_F(GetFieldDataNodes, VoxelCountsBeyondTheLimits) {
  // Grids far too large to allocate: only their records are set (no voxel is read on these paths).
  struct limitCase_t {
    int64_t count;
    uint32_t port;
    int32_t cells;
    const char* error;
  };
  // 2^31 voxels overflow the int32 NbCells, which reads 0. 2^28+1 floats exceed 2^30 bytes, so
  // VoxelData is empty. 89478486 three-float positions take 1073741832 bytes, just over 2^30, so
  // VoxelPos is empty. A cells value of -1 marks the list cases.
  const limitCase_t cases[] = {
      {int64_t(1) << 31, 112, 0,
       "[VLX][Node:GetFieldData]: Too big voxelcount (2147483648) to represent it with int32 number!"},
      {(int64_t(1) << 28) + 1, 111, -1,
       "[VLX][Node:GetFieldData]: Too many voxels to display (>1GB), bypassed to avoid XSI crash"},
      {89478486, 110, -1, "[VLX][Node:GetFieldData]: Too many voxels to display (>1GB), bypassed to avoid XSI crash"},
  };
  // Filter and step are opened up so that the list ports would try to emit every voxel, which
  // forces the size check.
  ASSERT_TRUE(data_->SetInput(dataPorts::kPortFilter, Host::Single(-100000.0f)).Succeeded());
  ASSERT_TRUE(data_->SetInput(dataPorts::kPortStep, Host::Single(int32_t(1))).Succeeded());
  for (const limitCase_t& c : cases) {
    Host::ClearLog();
    fieldStream_t s;
    // Only the topology record is written, with no storage allocated behind it. It is cleared
    // again at the end of each pass, before the stream is destroyed.
    s.field->topology = dravcore::fieldTopology_t{c.count, 1, 1, c.count, c.count, 0, 0, 0, 1.0f, 0};
    ASSERT_TRUE(data_->SetInput(dataPorts::kPortField, Host::CustomPointer(&s)).Succeeded());
    const Host::PortValue& v = out(c.port);
    if (c.cells >= 0) {
      EXPECT_EQ(Host::ElementOf<int32_t>(v, 0, 0), c.cells);
    } else {
      EXPECT_EQ(v.subs[0].count, 0u);
    }
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
    s.field->topology = dravcore::fieldTopology_t{};
  }
}

TEST_F(GetFieldDataNodes, SamplesPerPointAndPerArray) {
  fieldStream_t s;
  // A 4x4x4 grid at voxel 1 holds i + 10j, so a sample shows how x and y are blended.
  ASSERT_TRUE(s.field->resize(1.0f, 0, 0, 0, 4, 4, 4, 2));
  for (int64_t k = 0; k < 4; ++k)
    for (int64_t j = 0; j < 4; ++j)
      for (int64_t i = 0; i < 4; ++i) s.field->at(i, j, k) = float(i) + 10.0f * float(j);
  ASSERT_TRUE(atPos_->SetInput(atPosPorts::kPortField, Host::CustomPointer(&s)).Succeeded());

  ASSERT_TRUE(atPos_
                  ->SetInput(atPosPorts::kPortPosition,
                             Host::PerElement(std::vector<CVector3f>{{0, 0, 0}, {1.5f, 0.5f, 1}, {3, 0, 0}}))
                  .Succeeded());
  ASSERT_TRUE(atPos_->Evaluate(2).Succeeded());
  const Host::PortValue& one = atPos_->GetOutput(2);
  ASSERT_EQ(Host::CountOf(one), 3u);
  EXPECT_EQ(Host::ElementOf<float>(one, 0, 0), 0.0f);
  // (1.5,0.5,1) reads 6.5, which is 1.5 + 10*0.5, matching linear blending of i + 10j between
  // neighbours.
  EXPECT_EQ(Host::ElementOf<float>(one, 0, 1), 6.5f);
  EXPECT_EQ(Host::ElementOf<float>(one, 0, 2), 0.0f);  // the last voxel on x: outside the sampled part

  // Three position arrays, the middle one empty. The output keeps one sub-array per input array,
  // and the empty one gets count 0.
  ASSERT_TRUE(atPos_
                  ->SetInput(atPosPorts::kPortPosition,
                             Host::Arrays(std::vector<std::vector<CVector3f>>{{{1, 1, 1}, {2, 0, 0}}, {}, {{0, 2, 0}}}))
                  .Succeeded());
  ASSERT_TRUE(atPos_->Evaluate(2).Succeeded());
  const Host::PortValue& many = atPos_->GetOutput(2);
  ASSERT_EQ(many.subs.size(), 3u);
  EXPECT_EQ(many.subs[0].count, 2u);
  EXPECT_EQ(many.subs[1].count, 0u);
  // (1,1,1) reads 1 + 10 = 11, (2,0,0) reads 2, and the third array's (0,2,0) reads 20.
  EXPECT_EQ(Host::ElementOf<float>(many, 0, 0), 11.0f);
  EXPECT_EQ(Host::ElementOf<float>(many, 0, 1), 2.0f);
  EXPECT_EQ(Host::ElementOf<float>(many, 2, 0), 20.0f);
}
