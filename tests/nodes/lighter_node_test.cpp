// VLX_Lighter through the host: the inputs that give no output, the light-type table, the
// mesh cache (kept when nothing changed, rebuilt when a point or a matrix element moves),
// point indices outside the mesh, the voxel size floor, and clones that are prepared after a
// rebuild and after the node's Term.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "tests/nodes/host_log.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore::mediums;
using namespace vlx::lighterPorts;
using dravcore::fieldStream_t;
using dravcore::mediumStream_t;

VLX_EXPORT CStatus VLX_Lighter_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_Lighter_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_Lighter_Term(CRef& in_ctxt);

namespace {

using vlxtest::logged;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A light matrix: vector in row 0, colour in row 1, type in m[3][3].
CMatrix4f lightMatrix(float x, float y, float z, float type, float r = 1.0f, float g = 1.0f, float b = 1.0f) {
  const float m[16] = {x, y, z, 0, r, g, b, 0, 0, 0, 0, 0, 0, 0, 0, type};
  return CMatrix4f(m);
}

// A plate of two triangles over [1, 3]^2 at height 0 (local space), and the mesh value.
struct mesh_t {
  std::vector<double> points = {1, 1, 0, 3, 1, 0, 3, 3, 0, 1, 3, 0};
  std::vector<int32_t> triangles = {0, 1, 2, 0, 2, 3};
  CMatrix4f transform;  // identity

  Host::PortValue value() const {
    Host::Geometry g;
    g.points = std::make_shared<const std::vector<double>>(points);
    g.triangles = std::make_shared<const std::vector<int32_t>>(triangles);
    g.transform = transform;
    return Host::GeometryValue(g);
  }
};

class LighterNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_Lighter_Register(registrar_->Sdk());
    for (auto& f : fields_) f = std::make_unique<fieldStream_t>();
    density_ = std::make_shared<dravcore::fieldGrid_t>();
    density_->resize(0.5f, 0, 0, 0, 8, 8, 8, 2);  // the box [0, 3.5]^3
    for (int64_t v = 0; v < density_->topology.count; ++v) density_->data.data[v] = 0.1f;
    setColourMedium(absorption_, create<md1FieldtoRGB_t>(density_, dravcore::vec3_t<float>(1.0f)));
    node_ = std::make_unique<Host::NodeInstance>(
        "lighter", *registrar_->FindNode("VLX_Lighter"),
        Host::NodeCallbacks{VLX_Lighter_Init, VLX_Lighter_Evaluate, VLX_Lighter_Term});
    ASSERT_TRUE(node_->Init().Succeeded());
    mesh_.transform.SetValue(3, 2, 5.0f);  // the plate at height 5, above the box
    connect(0, {0.25f}, 2, {lightMatrix(2, 2, 40, 0)});
  }
  void TearDown() override {
    if (node_) {
      EXPECT_TRUE(node_->Term().Succeeded());
    }
    node_.reset();
    EXPECT_TRUE(Host::GetFaults().empty());
  }
  void connect(int32_t coloured, std::vector<float> floats, int fields, std::vector<CMatrix4f> lights) {
    node_->SetInput(kPortBypass, Host::Single<bool>(false));
    node_->SetInput(kPortIntegers, Host::Array<int32_t>({coloured}));
    node_->SetInput(kPortScalars, Host::Array<float>(floats));
    node_->SetInput(kPortAbsorption, Host::CustomPointer(&absorption_));
    node_->SetInput(kPortGeometry, mesh_.value());
    node_->SetInput(kPortLights, Host::Array<CMatrix4f>(lights));
    std::vector<const void*> f;
    for (int k = 0; k < fields; ++k) f.push_back(fields_[k].get());
    node_->SetInput(kPortFields, Host::CustomPointerArray(f));
  }
  // The output's root, null when the output holds no data.
  const mdVectorBase_t* evaluate() {
    EXPECT_TRUE(node_->Evaluate(kPortOut).Succeeded());
    auto* s = static_cast<const mediumStream_t*>(Host::CustomPointerOf(node_->GetOutput(kPortOut), 0, 0));
    return s ? s->colourRoot() : nullptr;
  }
  // The grey shadow map under the root.
  static const mdShadowmapCommon_t* greyMap(const mdVectorBase_t* root) {
    if (!root || root->kind() != k1Scalar2Vector) return nullptr;
    return static_cast<const mdShadowmapCommon_t*>(static_cast<const md1Scalar2Vector*>(root)->input());
  }
  // Prepares a medium on the pool; true when every participant came back.
  static bool prepare(mdVectorBase_t& m) {
    dravcore::CThreadPool& pool = dravcore::globalThreadPool();
    pool.resize(4);
    std::atomic<int> back{0};
    pool.runOnAllThreads([&] {
      m.prepare();
      back.fetch_add(1);
    });
    return back.load() == 4;
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  std::shared_ptr<dravcore::fieldGrid_t> density_;
  mediumStream_t absorption_{mediumStream_t::kColour};
  mesh_t mesh_;
  std::unique_ptr<fieldStream_t> fields_[4];
};

}  // namespace

TEST_F(LighterNode, InputsThatGiveNoOutput) {
  const struct {
    const char* name;
    int32_t coloured;
    std::vector<float> floats;
    int fields;
    const char* line;
  } cases[] = {
      {"coloured with three fields", 1, {0.5f}, 3, "[Node:Lighter]: No field to store light map to!"},
      {"grey with one field", 0, {0.5f}, 1, "[Node:Lighter]: No field to store light map to!"},
      {"two floats", 0, {0.5f, 1.0f}, 2, nullptr},
      {"no float", 0, {}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host::ClearLog();
    connect(c.coloured, c.floats, c.fields, {lightMatrix(2, 2, 12, 0)});
    EXPECT_EQ(evaluate(), nullptr);
    EXPECT_EQ(logged(c.line ? c.line : "[Node:Lighter]"), c.line != nullptr);
  }
  // A parameter port given one value instead of an array.
  Host::ClearLog();
  connect(0, {0.5f}, 2, {});
  node_->SetInput(kPortScalars, Host::Single<float>(0.5f));
  EXPECT_EQ(evaluate(), nullptr);
  EXPECT_TRUE(logged("[Node:Lighter]: Invalid parameters passed!"));
  // Grey with exactly two fields works and gives field 1 the grid of field 0; coloured needs four.
  fields_[0]->field->resize(0.25f, 0, 0, 0, 4, 4, 4, 2);
  connect(0, {0.5f}, 2, {});
  ASSERT_NE(greyMap(evaluate()), nullptr);
  EXPECT_TRUE(dravcore::fieldGrid_t::sameTopology(*fields_[1]->field, *fields_[0]->field));
  EXPECT_TRUE(fields_[2]->field->empty());
  connect(1, {0.5f}, 4, {});
  const mdVectorBase_t* coloured = evaluate();
  ASSERT_NE(coloured, nullptr);
  EXPECT_EQ(coloured->kind(), k3Scalar2Vector);
  EXPECT_EQ(static_cast<const md3Scalar2Vector*>(coloured)->input(2)->kind(), kShadowmap);
}

// m[3][3] truncated toward zero: 0 point, 1 parallel, anything else (NaN included) ignored;
// a parallel light's direction is normalised, (0, 0, 0) travelling along +x.
TEST_F(LighterNode, LightTypesAndDirections) {
  connect(0, {0.5f}, 2,
          {lightMatrix(1, 2, 3, 0.7f), lightMatrix(4, 5, 6, -0.5f), lightMatrix(0, 0, -5, 1.9f),
           lightMatrix(7, 7, 7, 2.0f), lightMatrix(8, 8, 8, kNaN), lightMatrix(0, 0, 0, 1.0f),
           lightMatrix(9, 9, 9, -1.0f), lightMatrix(9, 9, 9, 3e9f)});
  const mdShadowmapCommon_t* map = greyMap(evaluate());
  ASSERT_NE(map, nullptr);
  const lighterGeometry_t& g = map->geometry();
  ASSERT_EQ(g.pointLights.size, 2);
  EXPECT_EQ(g.pointLights[0].vector, dravcore::vec3_t<float>(1, 2, 3));
  EXPECT_EQ(g.pointLights[1].vector, dravcore::vec3_t<float>(4, 5, 6));
  ASSERT_EQ(g.parallelLights.size, 2);
  EXPECT_EQ(g.parallelLights[0].vector, dravcore::vec3_t<float>(0, 0, -1));
  EXPECT_EQ(g.parallelLights[1].vector, dravcore::vec3_t<float>(1, 0, 0));
}

// The occluder is kept while the mesh and its transformation are unchanged and rebuilt when
// one point or one matrix element changes; the lights are new on every evaluation. A voxel
// size of 0 or -1 means 0.001.
TEST_F(LighterNode, TheMeshIsRebuiltOnlyWhenItChanges) {
  const mdShadowmapCommon_t* first = greyMap(evaluate());
  ASSERT_NE(first, nullptr);
  const lighterOccluder_t* occluder = first->geometry().occluder.get();
  ASSERT_NE(occluder, nullptr);
  EXPECT_EQ(occluder->triangles.size, 2);
  EXPECT_FLOAT_EQ(occluder->triangles[0].v[1].z, 5.0f);

  const lighterGeometry_t* lights = &first->geometry();
  const mdShadowmapCommon_t* same = greyMap(evaluate());
  EXPECT_EQ(same->geometry().occluder.get(), occluder);
  EXPECT_NE(&same->geometry(), lights);

  mesh_.points[4] = 1.5;  // one coordinate of one point
  node_->SetInput(kPortGeometry, mesh_.value());
  const mdShadowmapCommon_t* moved = greyMap(evaluate());
  const lighterOccluder_t* rebuilt = moved->geometry().occluder.get();
  EXPECT_NE(rebuilt, occluder);
  EXPECT_FLOAT_EQ(rebuilt->triangles[0].v[1].y, 1.5f);

  mesh_.transform.SetValue(3, 0, 0.25f);  // one matrix element
  node_->SetInput(kPortGeometry, mesh_.value());
  const mdShadowmapCommon_t* shifted = greyMap(evaluate());
  EXPECT_NE(shifted->geometry().occluder.get(), rebuilt);
  EXPECT_FLOAT_EQ(shifted->geometry().occluder->triangles[0].v[0].x, 1.25f);

  // The smallest voxel sizes maps far beyond any memory: checked here with no limit, while
  // the default limit refuses them before anything is built.
  const int64_t limit = dravcore::setEvaluationMemoryLimit(INT64_MAX);
  for (float voxel : {0.0f, -1.0f, kNaN}) {
    connect(0, {voxel}, 2, {});
    const mdShadowmapCommon_t* m = greyMap(evaluate());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->voxel(), 0.001f);
  }
  dravcore::setEvaluationMemoryLimit(limit);
  connect(0, {0.0f}, 2, {});
  EXPECT_EQ(greyMap(evaluate()), nullptr);
  EXPECT_TRUE(vlxtest::logged("[Node:Lighter]: One evaluation needs "));
}

// Triangles whose point indices lie outside the mesh are skipped and counted in a warning;
// a mesh without triangles, or whose transformation gives w = 0 (non-finite corners), gives
// an occluder with an empty tree: unshadowed light.
TEST_F(LighterNode, PointIndicesOutsideTheMeshAreSkipped) {
  mesh_.triangles = {0, 1, 2, 0, -1, 3, 0, 2, 4, 0, 2, 3};
  node_->SetInput(kPortGeometry, mesh_.value());
  const mdShadowmapCommon_t* map = greyMap(evaluate());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->geometry().occluder->triangles.size, 2);
  EXPECT_TRUE(logged("[Node:Lighter]: 2 triangles with point indices outside the mesh were skipped!"));

  mesh_.transform.SetValue(3, 3, 0.0f);
  node_->SetInput(kPortGeometry, mesh_.value());
  map = greyMap(evaluate());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->geometry().occluder->triangles.size, 2);
  EXPECT_EQ(map->geometry().occluder->tree.bounds.min.x, FLT_MAX);

  mesh_.triangles.clear();
  node_->SetInput(kPortGeometry, mesh_.value());
  map = greyMap(evaluate());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->geometry().occluder->triangles.size, 0);
  EXPECT_EQ(map->geometry().occluder->tree.nodes.size, 0);
}

// Clones taken by a consumer keep the geometry they were built with: prepared after the node
// rebuilt its mesh, and after its Term, they trace the plate they saw (its shadow below it)
// and every participant returns.
TEST_F(LighterNode, ClonesArePreparedAfterARebuildAndAfterTerm) {
  const mdVectorBase_t* root = evaluate();
  ASSERT_NE(root, nullptr);
  colourInput_t beforeRebuild(root->clone());
  mesh_.points = {10, 10, 0, 11, 10, 0, 11, 11, 0};  // far away from the box
  mesh_.triangles = {0, 1, 2};
  node_->SetInput(kPortGeometry, mesh_.value());
  colourInput_t afterRebuild(evaluate()->clone());
  ASSERT_TRUE(beforeRebuild && afterRebuild);
  EXPECT_TRUE(node_->Term().Succeeded());
  node_.reset();

  // The plate's shadow spans about [0.9, 3.1]^2 at height 2.
  const dravcore::vec3_t<float> below(2.0f, 2.0f, 2.0f), beside(0.25f, 0.25f, 2.0f);
  const auto at = [&](const dravcore::vec3_t<float>& p) { return fields_[1]->field->sampleTrilinear(p); };
  ASSERT_TRUE(prepare(*beforeRebuild));
  EXPECT_EQ(at(below), 0.0f);
  EXPECT_GT(at(beside), 0.0f);
  ASSERT_TRUE(prepare(*afterRebuild));
  EXPECT_GT(at(below), 0.0f);
  dravcore::globalThreadPool().stop();
}
