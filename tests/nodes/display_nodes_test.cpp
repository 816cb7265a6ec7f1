// The display nodes through the host: what they register, isolate and count, Bypass, the
// inputs that count as none, and their Status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "display/draw_registry.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"
#include "tests/display/display_node_callbacks.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore;

namespace {

// Scalar slice ports.
constexpr uint32_t kSField = 0, kSBypass = 1, kSExclusive = 2, kSRuler = 10, kSBox = 11, kSStat = 9, kSAxis = 6;
constexpr uint32_t kSPosition = 7, kSWorld = 8, kSChannel = 12;
// Vector slice ports.
constexpr uint32_t kVBypass = 3, kVExclusive = 4;
// SDF display ports.
constexpr uint32_t kDSdf = 0, kDBypass = 1, kDExclusive = 2, kDIso = 3;

class DisplayNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_DisplayScalarSlice_Register(registrar_->Sdk());
    VLX_DisplayVectorSlice_Register(registrar_->Sdk());
    VLX_DisplaySDF_Register(registrar_->Sdk());
    for (auto& s : streams_) {
      s = std::make_unique<fieldStream_t>();
      ASSERT_TRUE(s->field->resize(1.0f, 4, 4, 4, 4, 4, 4, 2));
      for (float& v : s->field->data) v = 0.5f;
    }
  }
  void TearDown() override {
    for (auto& n : nodes_) EXPECT_TRUE(n->Term().Succeeded());  // Term unregisters every item
    nodes_.clear();
    EXPECT_TRUE(registry().items.empty());
    EXPECT_EQ(registry().isolated, nullptr);
  }

  static CGLDrawRegistry& registry() { return CGLDrawRegistry::instance(); }

  Host::NodeInstance& node(const char* type) {
    nodes_.push_back(
        std::make_unique<Host::NodeInstance>(type, *registrar_->FindNode(type), vlxtest::displayNodeCallbacks(type)));
    EXPECT_TRUE(nodes_.back()->Init().Succeeded());
    return *nodes_.back();
  }
  Host::NodeInstance& scalarNode(fieldStream_t* stream) {
    Host::NodeInstance& n = node("VLX_DisplayScalarSlice");
    n.SetInput(kSField, Host::CustomPointer(stream));
    return n;
  }
  Host::NodeInstance& vectorNode(int connected) {
    Host::NodeInstance& n = node("VLX_DisplayVectorSlice");
    for (int k = 0; k < connected; ++k) n.SetInput(uint32_t(k), Host::CustomPointer(streams_[k].get()));
    return n;
  }
  // Evaluates Status; returns it (-1 when the evaluation failed).
  static int32_t status(Host::NodeInstance& n) {
    if (!n.Evaluate(200).Succeeded()) return -1;
    return Host::ElementOf<int32_t>(n.GetOutput(200), 0, 0);
  }
  // Per type bit, the items on channel 1 (the HUD's counts).
  static std::vector<uint64_t> counts(int64_t channel = 1) {
    GArray<uint64_t> c;
    EXPECT_TRUE(c.resize(64));
    for (auto& v : c) v = 0;
    registry().countByType(channel, c);
    return std::vector<uint64_t>(c.begin(), c.end());
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<fieldStream_t> streams_[3];
  std::vector<std::unique_ptr<Host::NodeInstance>> nodes_;
};

constexpr int kSS = 5, kVS = 2, kT = 3, kBox = 1;

TEST_F(DisplayNodes, ScalarSliceRegistersSliceRulerAndBoxPerFlags) {
  Host::NodeInstance& n = scalarNode(streams_[0].get());
  n.SetInput(kSRuler, Host::Single(true));
  EXPECT_EQ(status(n), 0);
  std::vector<uint64_t> c = counts();
  EXPECT_EQ(c[kSS], 1u);
  EXPECT_EQ(c[kT], 1u);  // the ruler
  EXPECT_EQ(c[kBox], 1u);
  n.SetInput(kSRuler, Host::Single(false));
  n.SetInput(kSBox, Host::Single(false));
  n.SetInput(kSChannel, Host::Single<int32_t>(12));  // the slice on channel 12: no window shows it
  EXPECT_EQ(status(n), 0);
  EXPECT_EQ(registry().items.size(), 1u);
  EXPECT_EQ(counts(9)[kSS], 0u);
  n.SetInput(kSBypass, Host::Single(true));
  EXPECT_EQ(status(n), 0);
  EXPECT_TRUE(registry().items.empty());
}

TEST_F(DisplayNodes, ExclusiveLastEvaluatedWinsAndBypassClearsOwnIsolation) {
  Host::NodeInstance& a = scalarNode(streams_[0].get());
  Host::NodeInstance& b = vectorNode(3);
  Host::NodeInstance& d = node("VLX_DisplaySDF");
  a.SetInput(kSExclusive, Host::Single(true));
  b.SetInput(kVExclusive, Host::Single(true));
  ASSERT_EQ(status(a), 0);
  const CGLDrawPrimBase* aSlice = registry().isolated;
  ASSERT_NE(aSlice, nullptr);
  EXPECT_EQ(aSlice->typeCode(), 32u);
  ASSERT_EQ(status(b), 0);
  const CGLDrawPrimBase* bSlice = registry().isolated;
  EXPECT_EQ(bSlice->typeCode(), 4u);
  EXPECT_EQ(counts()[kSS], 0u);  // only the isolated item counts
  a.SetInput(kSExclusive, Host::Single(false));
  ASSERT_EQ(status(a), 0);
  EXPECT_EQ(registry().isolated, bSlice);  // switching it off on the other node keeps it
  a.SetInput(kSExclusive, Host::Single(true));
  ASSERT_EQ(status(a), 0);
  b.SetInput(kVBypass, Host::Single(true));
  ASSERT_EQ(status(b), 0);
  EXPECT_EQ(registry().isolated, aSlice);  // b's bypass leaves a's isolation alone
  a.SetInput(kSBypass, Host::Single(true));
  ASSERT_EQ(status(a), 0);
  EXPECT_EQ(registry().isolated, nullptr);
  // The SDF display isolates its mesh the same way.
  sdfStream_t sdf;
  sdf.pools.emplace_back();
  ASSERT_TRUE(sdf.pools.back().distance.resize(1.0f, 0, 0, 0, 3, 3, 3, 2));
  for (float& v : sdf.pools.back().distance.data) v = -1.0f;
  sdf.pools.back().distance.at(1, 1, 1) = 1.0f;
  d.SetInput(kDSdf, Host::CustomPointer(&sdf));
  d.SetInput(kDExclusive, Host::Single(true));
  d.SetInput(kDIso, Host::Single(0.0f));
  ASSERT_EQ(status(d), 0);
  ASSERT_NE(registry().isolated, nullptr);
  EXPECT_EQ(counts()[kT], 1u);
  d.SetInput(kDBypass, Host::Single(true));
  ASSERT_EQ(status(d), 0);
  EXPECT_EQ(registry().isolated, nullptr);
  EXPECT_TRUE(registry().items.empty());
}

TEST_F(DisplayNodes, InputsThatCountAsNone) {
  // A stream whose field could not be allocated is no stream: nothing stays registered.
  Host::NodeInstance& s = scalarNode(streams_[0].get());
  ASSERT_EQ(status(s), 0);
  EXPECT_EQ(registry().items.size(), 2u);  // slice and box
  fieldStream_t nullField;
  nullField.field.reset();
  s.SetInput(kSField, Host::CustomPointer(&nullField));
  EXPECT_EQ(status(s), 0);
  EXPECT_TRUE(registry().items.empty());
  // An empty field: an empty slice, no ruler segments and no box, all registered.
  fieldStream_t emptyField;
  s.SetInput(kSField, Host::CustomPointer(&emptyField));
  s.SetInput(kSRuler, Host::Single(true));
  s.SetInput(kSStat, Host::Single(true));
  EXPECT_EQ(status(s), 0);
  bbox_t<float> box;
  registry().boundingBox(box, ~uint64_t{0}, 1);
  EXPECT_GT(box.min.x, box.max.x);
  // The vector slice with two components connected: unregistered.
  Host::NodeInstance& v = vectorNode(3);
  ASSERT_EQ(status(v), 0);
  EXPECT_EQ(counts()[kVS], 1u);
  v.ClearInput(2);
  EXPECT_EQ(status(v), 0);
  EXPECT_EQ(counts()[kVS], 0u);
  // Three fields of different grids: the registry is left as it was, Status 1.
  v.SetInput(2, Host::CustomPointer(streams_[2].get()));
  ASSERT_EQ(status(v), 0);
  ASSERT_TRUE(streams_[2]->field->resize(1.0f, 4, 4, 4, 4, 4, 5, 2));
  const size_t before = registry().items.size();
  EXPECT_EQ(status(v), 1);
  EXPECT_EQ(registry().items.size(), before);
  EXPECT_EQ(counts()[kVS], 1u);
  // The SDF display without a stream keeps what it showed.
  Host::NodeInstance& d = node("VLX_DisplaySDF");
  const size_t shown = registry().items.size();
  EXPECT_EQ(status(d), 0);
  EXPECT_EQ(registry().items.size(), shown);
}

TEST_F(DisplayNodes, FlatSliceAwayFromTheOriginFramesOnlyTheSlice) {
  Host::NodeInstance& s = scalarNode(streams_[0].get());
  s.SetInput(kSBox, Host::Single(false));
  s.SetInput(kSAxis, Host::Single<int32_t>(7));
  s.SetInput(kSPosition, Host::Single(5.5f));
  s.SetInput(kSWorld, Host::Single(true));
  ASSERT_EQ(status(s), 0);
  bbox_t<float> box;
  registry().boundingBox(box, ~uint64_t{0}, 1);
  // Flat: the window's Z key resets the camera rather than framing the origin too.
  EXPECT_EQ(box.min, vec3_t<float>(4, 4, 5.5f));
  EXPECT_EQ(box.max, vec3_t<float>(7, 7, 5.5f));
}

TEST_F(DisplayNodes, LifeCycleFaults) {
  Host::NodeInstance& s = scalarNode(streams_[0].get());
  EXPECT_FALSE(s.Init().Succeeded());  // data already present
  EXPECT_TRUE(s.Term().Succeeded());
  EXPECT_EQ(status(s), -1);
  EXPECT_EQ(Host::ElementOf<int32_t>(s.GetOutput(200), 0, 0), 1);
  EXPECT_FALSE(s.Term().Succeeded());
  bool sawEval = false, sawTerm = false;
  for (const auto& e : Host::GetLogEntries()) {
    sawEval |= e.text.find("[Node:DispScalarSlice]: Fatal, unable to find cache data on eval") != std::string::npos;
    sawTerm |= e.text.find("[Node:DispScalarSlice]:  Fatal, no data on termination") != std::string::npos;
  }
  EXPECT_TRUE(sawEval);
  EXPECT_TRUE(sawTerm);
  EXPECT_TRUE(s.Init().Succeeded());
}

}  // namespace
