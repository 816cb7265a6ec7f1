// The VorticityCascade node through the host: fine or coarse path by length scale, the stream
// list (work fields, multiplier), parameter refusals, and a velocity left whole when a coarse
// copy cannot be had.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "solver/vorticity.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;
using Field = dravcore::CDataField3D<float>;

VLX_EXPORT CStatus VLX_VorticityCascade_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_VorticityCascade_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_VorticityCascade_Term(CRef& in_ctxt);

namespace cascadePorts = vlx::vorticityCascadePorts;

namespace {

bool sameBits(const Field& a, const Field& b) {
  return dravcore::topologyEqual(a.topology, b.topology) &&
         std::memcmp(a.data.data, b.data.data, sizeof(float) * size_t(a.topology.count)) == 0;
}

class VorticityCascadeNode : public ::testing::Test {
 protected:
  static constexpr float kVoxel = 0.25f;

  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_VorticityCascade_Register(registrar_->Sdk());
    makeNode();
    for (auto& s : streams_) s = std::make_unique<fieldStream_t>();
    // A velocity with swirls a few voxels across.
    for (int a = 0; a < 3; ++a) {
      Field& f = *streams_[a]->field;
      ASSERT_TRUE(f.resize(kVoxel, 0, 0, 0, n_, n_, n_, 2));
      for (int64_t k = 0; k < n_; ++k)
        for (int64_t j = 0; j < n_; ++j)
          for (int64_t i = 0; i < n_; ++i) {
            const double x = 0.31 * double(i) + a, y = 0.23 * double(j) - a, z = 0.17 * double(k) + 2 * a;
            f.at(i, j, k) = float(std::sin(x + 2 * y) * std::cos(z - y) + 0.3 * std::sin(3 * z + x));
          }
    }
  }
  void TearDown() override {
    if (node_) node_->Term();
    EXPECT_TRUE(Host::GetFaults().empty());
  }
  void makeNode() {
    if (node_) node_->Term();
    node_ = std::make_unique<Host::NodeInstance>(
        "cascade", *registrar_->FindNode("VLX_VorticityCascade"),
        Host::NodeCallbacks{VLX_VorticityCascade_Init, VLX_VorticityCascade_Evaluate, VLX_VorticityCascade_Term});
    ASSERT_TRUE(node_->Init().Succeeded());
  }

  Field& field(int k) { return *streams_[k]->field; }

  // Evaluates "Status" with the first `count` streams; stamps are set to 1 first.
  CStatus run(int count, Host::PortValue ints, Host::PortValue floats) {
    std::vector<const void*> objects;
    for (int k = 0; k < count; ++k) {
      streams_[k]->changeStamp = 1;
      objects.push_back(streams_[k].get());
    }
    EXPECT_TRUE(node_->SetInput(cascadePorts::kPortFields, Host::CustomPointerArray(objects)).Succeeded());
    EXPECT_TRUE(node_->SetInput(cascadePorts::kPortIntegers, std::move(ints)).Succeeded());
    EXPECT_TRUE(node_->SetInput(cascadePorts::kPortScalars, std::move(floats)).Succeeded());
    const CStatus status = node_->Evaluate(200);
    EXPECT_EQ(Host::ElementOf<int32_t>(node_->GetOutput(200), 0, 0), 0);
    return status;
  }
  CStatus run(int count, float lengthScale, float strength = 1.0f) {
    return run(count, Host::Array(std::vector<int32_t>{}),
               Host::Array(std::vector<float>{lengthScale, strength, 0.04f, 1.0f}));
  }

  // The velocity after Vorticity on the fine grid, computed directly.
  std::vector<Field> fineReference(float strength, const Field& multiplier) {
    std::vector<Field> v(7);
    for (int a = 0; a < 3; ++a) v[a].copyFrom(field(a), "ref");
    for (int a = 3; a < 7; ++a) v[a].matchTopology(field(0));
    dravcore::globalThreadPool().resize(4);
    dravcore::globalThreadPool().runOnAllThreads(
        [&] { dravcore::Vorticity(v[0], v[1], v[2], v[3], v[4], v[5], v[6], strength, 0, 0.04f, 1.0f, multiplier); });
    return v;
  }

  const int64_t n_ = 40;
  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  std::unique_ptr<fieldStream_t> streams_[9];
};

}  // namespace

// 3.9 voxels or a negative scale: the fine path (exactly Vorticity on the fine grid). 4 and 8
// voxels: the coarse path with factor 4 and 8 on a 40^3 grid (coarse grids 8^3 and 4^3): the
// change is one value per block of f^3 voxels and voxels at index 32 and above stay.
TEST_F(VorticityCascadeNode, LengthScaleChoosesTheFineOrTheCoarsePath) {
  struct row {
    float voxels;
    int64_t factor;  // 0: fine path
  };
  const row rows[] = {{3.9f, 0}, {-1.0f, 0}, {4.0f, 4}, {8.0f, 8}};
  std::vector<Field> original(3);
  for (int a = 0; a < 3; ++a) original[a].copyFrom(field(a), "original");
  for (const row& r : rows) {
    SCOPED_TRACE(r.voxels);
    for (int a = 0; a < 3; ++a) field(a).copyFrom(original[a], "velocity");
    const std::vector<Field> fine = fineReference(1.0f, Field());
    ASSERT_TRUE(run(7, r.voxels * kVoxel).Succeeded());
    for (int k = 0; k < 7; ++k) EXPECT_NE(streams_[k]->changeStamp, 1u);
    if (r.factor == 0) {
      for (int a = 0; a < 3; ++a) EXPECT_TRUE(sameBits(field(a), fine[a]));
      continue;
    }
    const int64_t f = r.factor;
    double largest = 0.0, spread = 0.0, spreadAcross8 = 0.0;
    for (int a = 0; a < 3; ++a)
      for (int64_t k = 0; k < n_; ++k)
        for (int64_t j = 0; j < n_; ++j)
          for (int64_t i = 0; i < n_; ++i) {
            const double change = double(field(a).at(i, j, k)) - original[a].at(i, j, k);
            if (i >= 32 || j >= 32 || k >= 32) {
              ASSERT_EQ(change, 0.0);
              continue;
            }
            const int64_t bi = i / f * f, bj = j / f * f, bk = k / f * f;
            const double corner = double(field(a).at(bi, bj, bk)) - original[a].at(bi, bj, bk);
            const int64_t ci = i / 8 * 8, cj = j / 8 * 8, ck = k / 8 * 8;
            const double corner8 = double(field(a).at(ci, cj, ck)) - original[a].at(ci, cj, ck);
            largest = std::max(largest, std::fabs(change));
            spread = std::max(spread, std::fabs(change - corner));
            spreadAcross8 = std::max(spreadAcross8, std::fabs(change - corner8));
          }
    EXPECT_GT(largest, 1e-2);
    EXPECT_LT(spread, 1e-5);
    if (f == 4) {
      EXPECT_GT(spreadAcross8, 1e-3);
    }
  }
}

// The fine path is also taken when the grid is too thin for a coarse copy.
TEST_F(VorticityCascadeNode, ThinGridTakesTheFinePath) {
  for (int a = 0; a < 3; ++a) {
    Field& f = field(a);
    ASSERT_TRUE(f.resize(kVoxel, 0, 0, 0, 12, 3, 12, 2));
    for (int64_t i = 0; i < f.topology.count; ++i) f.data[i] = std::sin(0.7f * float(i) + float(a));
  }
  const std::vector<Field> fine = fineReference(1.0f, Field());
  ASSERT_TRUE(run(7, 8.0f * kVoxel).Succeeded());
  for (int a = 0; a < 3; ++a) EXPECT_TRUE(sameBits(field(a), fine[a]));
}

// Seven streams: no multiplier. Eight: the eighth is the multiplier, put on the velocity's grid
// keeping its content (a zero multiplier stops all confinement). Nine or more: no multiplier, the
// extra streams are only stamped. The other fields take the velocity's grid (velocity y keeping its
// content) and work field 3, which serves as temporary storage, keeps its name.
TEST_F(VorticityCascadeNode, SevenEightAndNineStreams) {
  std::vector<Field> original(3);
  for (int a = 0; a < 3; ++a) original[a].copyFrom(field(a), "original");
  field(3).setName("work_three");
  ASSERT_TRUE(field(7).resize(kVoxel, 0, 0, 0, 8, 8, 8, 2));  // zero multiplier on a smaller grid

  // y on a shorter grid: it takes x's grid; with the zero multiplier nothing else changes.
  ASSERT_TRUE(field(1).resize(kVoxel, 0, 0, 0, n_, n_, n_ - 4, 2));
  for (int64_t i = 0; i < field(1).topology.count; ++i) field(1).data[i] = original[1].data[i];
  ASSERT_TRUE(run(8, 1.0f * kVoxel).Succeeded());
  EXPECT_TRUE(dravcore::topologyEqual(field(1).topology, field(0).topology));
  EXPECT_TRUE(dravcore::topologyEqual(field(7).topology, field(0).topology));
  for (int64_t i = 0; i < field(1).topology.count; ++i)
    ASSERT_EQ(field(1).data[i], i < n_ * n_ * (n_ - 4) ? original[1].data[i] : 0.0f);

  for (int count : {7, 8, 9}) {
    for (float voxels : {1.0f, 4.0f}) {
      SCOPED_TRACE(testing::Message() << count << " streams, scale " << voxels);
      for (int a = 0; a < 3; ++a) field(a).copyFrom(original[a], "velocity");
      ASSERT_TRUE(run(count, voxels * kVoxel).Succeeded());
      float largest = 0.0f;
      for (int a = 0; a < 3; ++a)
        for (int64_t i = 0; i < field(a).topology.count; ++i)
          largest = std::max(largest, std::fabs(field(a).data[i] - original[a].data[i]));
      // With the zero multiplier only the rounding of taking the block means out and back remains.
      if (count == 8) {
        EXPECT_LT(largest, 1e-6f);
      } else {
        EXPECT_GT(largest, 1e-3f);
      }
      for (int k = 0; k < count; ++k) EXPECT_NE(streams_[k]->changeStamp, 1u);
    }
  }
  for (int k = 3; k < 7; ++k) EXPECT_TRUE(dravcore::topologyEqual(field(k).topology, field(0).topology));
  EXPECT_STREQ(field(3).name, "work_three");
  EXPECT_TRUE(Host::GetLogEntries().empty());
}

// A constant velocity is unchanged on both paths.
TEST_F(VorticityCascadeNode, ConstantVelocityStays) {
  for (int a = 0; a < 3; ++a)
    for (float& x : field(a).data) x = 0.5f * float(a + 1);
  for (float voxels : {1.0f, 4.0f, 8.0f}) {
    ASSERT_TRUE(run(7, voxels * kVoxel).Succeeded());
    for (int a = 0; a < 3; ++a)
      for (float x : field(a).data) ASSERT_EQ(x, 0.5f * float(a + 1));
  }
}

// Refusals: fewer than 7 streams, an integer parameter, not exactly four scalars: nothing and no
// message; a parameter port given a single value: the warning. Nothing is stamped.
TEST_F(VorticityCascadeNode, ParameterRefusals) {
  Field x0;
  x0.copyFrom(field(0), "x0");
  const std::vector<float> four = {1.0f, 1.0f, 0.04f, 1.0f};
  ASSERT_TRUE(run(6, Host::Array(std::vector<int32_t>{}), Host::Array(four)).Succeeded());
  ASSERT_TRUE(run(7, Host::Array(std::vector<int32_t>{1}), Host::Array(four)).Succeeded());
  ASSERT_TRUE(run(7, Host::Array(std::vector<int32_t>{}), Host::Array(std::vector<float>{1, 1, 0.04f})).Succeeded());
  EXPECT_TRUE(Host::GetLogEntries().empty());
  ASSERT_TRUE(run(7, Host::Single(int32_t(0)), Host::Array(four)).Succeeded());
  ASSERT_TRUE(run(7, Host::Array(std::vector<int32_t>{}), Host::Single(1.0f)).Succeeded());
  const auto log = Host::GetLogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "[VLX][Node:VorticityCascade]: Invalid parameters passed!");
  EXPECT_EQ(streams_[0]->changeStamp, 1u);
  EXPECT_TRUE(sameBits(field(0), x0));
}

// When memory runs out at any point of a coarse-path evaluation and a coarse copy cannot be had,
// the error is logged and the velocity is exactly as it was (no block means lost).
TEST_F(VorticityCascadeNode, FailedCoarseCopyLeavesTheVelocityWhole) {
  std::vector<Field> original(3);
  for (int a = 0; a < 3; ++a) {
    Field& f = field(a);
    ASSERT_TRUE(f.resize(kVoxel, 0, 0, 0, 16, 16, 16, 2));
    for (int64_t i = 0; i < f.topology.count; ++i) f.data[i] = std::sin(0.37f * float(i) + float(a));
    original[a].copyFrom(f, "original");
  }
  ASSERT_TRUE(run(7, 1.0f * kVoxel).Succeeded());  // work fields on the velocity's grid
  int failures = 0;
  for (int64_t allowed = 0; allowed < 24; ++allowed) {
    makeNode();  // empty coarse fields: the coarse path allocates them
    for (int a = 0; a < 3; ++a) field(a).copyFrom(original[a], "velocity");
    Host::ClearLog();
    dravcore::testing::failAllocationsAfter(allowed);
    const CStatus status = run(7, 4.0f * kVoxel);
    dravcore::testing::resetAllocationFailures();
    EXPECT_TRUE(status.Succeeded());
    bool hwlError = false;
    for (const Host::LogEntry& e : Host::GetLogEntries())
      hwlError = hwlError || e.text.find("[FieldHWL]: Unable to resize output field!") != std::string::npos;
    if (!hwlError) continue;
    ++failures;
    for (int a = 0; a < 3; ++a) EXPECT_TRUE(sameBits(field(a), original[a])) << allowed;
  }
  EXPECT_GE(failures, 3);  // coarse x, y and z each failing in turn
}

TEST_F(VorticityCascadeNode, LifeCycleFaults) {
  EXPECT_FALSE(node_->Init().Succeeded());  // user data already there
  ASSERT_TRUE(node_->Term().Succeeded());
  EXPECT_FALSE(node_->Term().Succeeded());
  EXPECT_FALSE(run(7, 1.0f).Succeeded());
  const auto log = Host::GetLogEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].text.find("[Node:VorticityCascade]: Unknow data is present on initialization"), std::string::npos);
  EXPECT_NE(log[1].text.find("[Node:VorticityCascade]: No data on termination"), std::string::npos);
  EXPECT_NE(log[2].text.find("[Node:VorticityCascade]: Unable to find cache data on eval"), std::string::npos);
  node_.reset();
}
