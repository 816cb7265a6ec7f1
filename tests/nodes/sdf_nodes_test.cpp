// The SDF nodes through the host stand-in: GeometryToSDF, PrimShapeSDF, StampSDFScalar and
// StampSDFVector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::sdfPool_t;
using dravcore::sdfStream_t;

// Declares the exported Init, Evaluate and Term callbacks of node N by token pasting; the Register
// functions have no declaration here, so an included header supplies them.
#define VLX_CALLBACKS(N)                                  \
  VLX_EXPORT CStatus VLX_##N##_Init(CRef&);               \
  VLX_EXPORT CStatus VLX_##N##_Evaluate(ICENodeContext&); \
  VLX_EXPORT CStatus VLX_##N##_Term(CRef&);
// One declaration set for each of the four nodes tested.
VLX_CALLBACKS(GeometryToSDF)
VLX_CALLBACKS(PrimShapeSDF)
VLX_CALLBACKS(StampSDFScalar)
VLX_CALLBACKS(StampSDFVector)

namespace geometryPorts = vlx::geometryToSdfPorts;
namespace primPorts = vlx::primShapeSdfPorts;
namespace stampPorts = vlx::stampSdfPorts;

namespace {

// The registrar is declared before node, so it is built first and destroyed last. The constructor
// registers, finds the description by name, creates the instance and runs Init; the destructor
// runs Term.
struct Node {
  std::unique_ptr<Host::Registrar> reg = std::make_unique<Host::Registrar>("/plugins/");
  std::unique_ptr<Host::NodeInstance> node;
  Node(CStatus (*registerFn)(PluginRegistrar&), const char* name, Host::NodeCallbacks cb) {
    registerFn(reg->Sdk());
    node = std::make_unique<Host::NodeInstance>("n", *reg->FindNode(name), cb);
    EXPECT_TRUE(node->Init().Succeeded());
  }
  ~Node() { node->Term(); }
  // Reads the custom pointer at element (0, 0) of an output port and treats it as an SDF stream.
  // The const_cast is needed because the host returns a const pointer and the tests change the
  // stream.
  sdfStream_t* sdf(uint32_t port) {
    return static_cast<sdfStream_t*>(const_cast<void*>(Host::CustomPointerOf(node->GetOutput(port), 0, 0)));
  }
};

// Texts of the log entries at exactly that severity, in log order; the tests use back() for the
// latest line.
std::vector<std::string> logLines(int32_t severity) {
  std::vector<std::string> out;
  for (const auto& e : Host::GetLogEntries())
    if (e.severity == severity) out.push_back(e.text);
  return out;
}

// A cube of side 2 around the origin as a host mesh (8 points, 12 triangles).
Host::Geometry cube(float dx = 0.0f) {
  Host::Geometry g;
  std::vector<double> p;
  // Bit 0 of i picks x, bit 1 picks y and bit 2 picks z, and dx shifts x only. For example, i = 5
  // gives (1, -1, 1), and i = 7 gives (1, 1, 1).
  for (int i = 0; i < 8; ++i) {
    p.push_back(((i & 1) ? 1.0 : -1.0) + dx);
    p.push_back((i & 2) ? 1.0 : -1.0);
    p.push_back((i & 4) ? 1.0 : -1.0);
  }
  // Points and triangles sit in shared vectors, so the bad-input cases copy and replace them
  // rather than editing another Geometry's data.
  g.points = std::make_shared<std::vector<double>>(p);
  // Twelve triangles, two per face, indexing points 0 to 7.
  g.triangles = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{
      0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6});
  return g;
}

// The pool's distance at world lattice index (x, y, z).
bool sdftestPoolDistance(const sdfPool_t& pool, int64_t x, int64_t y, int64_t z, float& d) {
  // The pool's origin is subtracted to get a local index; for example, x = 2 with ox = -5 gives i
  // = 7. Any axis outside [0, n) returns false and leaves d untouched.
  const auto& t = pool.distance.topology;
  const int64_t i = x - t.ox, j = y - t.oy, k = z - t.oz;
  if (i < 0 || j < 0 || k < 0 || i >= t.nx || j >= t.ny || k >= t.nz) return false;
  d = pool.distance.at(i, j, k);
  return true;
}

// Looks up the "velocity" vector attribute of the first pool and returns null if it is absent. The
// stream must have a pool, and i is not range-checked.
const dravcore::vec3_t<float>* velocityAt(sdfStream_t* s, int64_t i) {
  const auto* a = dravcore::findVec3Attribute(s->pools.front(), "velocity");
  return a ? &a->values[i] : nullptr;
}

// Every test starts with a cleared log and faults and ends by requiring that no host fault was
// recorded.
class SdfNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
  }
  void TearDown() override { EXPECT_TRUE(Host::GetFaults().empty()); }
};

}  // namespace

// One node is driven through a first build, an unchanged re-evaluation, a move, a stop, two bad
// meshes and an empty mesh, all on the same output stream s.
TEST_F(SdfNodes, GeometryToSDFRebuildsOnlyOnChangeAndTracksVelocity) {
  Node n(VLX_GeometryToSDF_Register, "VLX_GeometryToSDF",
         {VLX_GeometryToSDF_Init, VLX_GeometryToSDF_Evaluate, VLX_GeometryToSDF_Term});
  auto& node = *n.node;
  // Voxel 0.25, velocity multiplier 2, and one scalar attribute "Temp" holding 7.
  ASSERT_TRUE(node.SetInput(geometryPorts::kVoxelSize, Host::Single(0.25f)).Succeeded());
  ASSERT_TRUE(node.SetInput(geometryPorts::kVelocityMultiplier, Host::Single(2.0f)).Succeeded());
  ASSERT_TRUE(node.SetInput(geometryPorts::kScalarNames, Host::Array<CString>({CString("Temp")})).Succeeded());
  ASSERT_TRUE(node.SetInput(geometryPorts::kScalarValues, Host::Arrays<float>({{7.0f}}, true)).Succeeded());
  ASSERT_TRUE(node.SetInput(geometryPorts::kTrimesh, Host::GeometryValue(cube())).Succeeded());
  node.SetTime(CTime(1.0));
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  sdfStream_t* s = n.sdf(200);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->pools.size(), 1u);
  // The first build logs this line at severity 8.
  EXPECT_EQ(logLines(8).back(),
            "[VLX][Node:GeoToSolid]: Velocity autotrack is possible only on constant topology mesh!");
  // The attribute is stored under "temp" though it was given as "Temp"; at() throws if the key is
  // missing.
  const auto* temp = dynamic_cast<dravcore::attr_t<float>*>(s->pools.front().attributes.at("temp"));
  ASSERT_NE(temp, nullptr);
  // Local index (8, 8, 8) of the distance grid is expected to hold the scalar value 7.
  const int64_t centre = s->pools.front().distance.index(8, 8, 8);
  EXPECT_FLOAT_EQ(temp->values[centre], 7.0f);

  // Same input, later time: nothing rebuilt, stamp kept.
  const uint64_t stamp = s->changeStamp;
  node.SetTime(CTime(2.0));
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  EXPECT_EQ(s->changeStamp, stamp);

  // Moved by (0.1, 0, 0) with multiplier 2: velocity (0.2, 0, 0) everywhere on the surface.
  ASSERT_TRUE(node.SetInput(geometryPorts::kTrimesh, Host::GeometryValue(cube(0.1f))).Succeeded());
  node.SetTime(CTime(3.0));
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  EXPECT_NE(s->changeStamp, stamp);
  const sdfPool_t& pool = s->pools.front();
  // World lattice (4, 0, 0) is turned into a local index by subtracting the grid origin on each
  // axis.
  const int64_t i = pool.distance.index(4 - pool.distance.topology.ox, 0 - pool.distance.topology.oy,
                                        0 - pool.distance.topology.oz);  // (1, 0, 0): on a face
  EXPECT_NEAR(velocityAt(s, i)->x, 0.2f, 1e-5f);
  EXPECT_EQ(velocityAt(s, i)->y, 0.0f);

  // The mesh stops: the next later frame sets the velocity to 0 once.
  node.SetTime(CTime(4.0));
  // Same mesh at the next time: the velocity at the same voxel drops to 0.
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  EXPECT_EQ(velocityAt(s, i)->x, 0.0f);

  // Bad input: an index out of range, a point that is not finite: a line, no pools.
  Host::Geometry bad = cube();
  // The triangles are copied before the edit; entry 5 becomes 8, one past the highest point index
  // 7.
  auto tris = std::make_shared<std::vector<int32_t>>(*bad.triangles);
  (*tris)[5] = 8;
  bad.triangles = tris;
  ASSERT_TRUE(node.SetInput(geometryPorts::kTrimesh, Host::GeometryValue(bad)).Succeeded());
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  // A rejected mesh empties the stream and logs at severity 2, while Evaluate still succeeds.
  EXPECT_TRUE(s->pools.empty());
  EXPECT_EQ(logLines(2).back(), "[VLX][Node:GeoToSolid]: Invalid triangle point indices!");
  Host::Geometry nan = cube();
  // Element 4 of the flat point list is the y of point 1; it becomes NaN.
  auto pts = std::make_shared<std::vector<double>>(*nan.points);
  (*pts)[4] = std::nan("");
  nan.points = pts;
  ASSERT_TRUE(node.SetInput(geometryPorts::kTrimesh, Host::GeometryValue(nan)).Succeeded());
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  EXPECT_TRUE(s->pools.empty());
  EXPECT_EQ(logLines(2).back(), "[VLX][Node:GeoToSolid]: Geometry has points that are not finite numbers!");

  // No triangles: a stream without pools, success.
  Host::Geometry empty = cube();
  // An empty triangle list yields a stream with no pools, and the test checks no error line.
  empty.triangles = std::make_shared<std::vector<int32_t>>();
  ASSERT_TRUE(node.SetInput(geometryPorts::kTrimesh, Host::GeometryValue(empty)).Succeeded());
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  EXPECT_TRUE(s->pools.empty());
}

// Identity transform, multiplier 24 and shape -1, evaluated on output port 9.
TEST_F(SdfNodes, PrimShapeSDFVelocityFromTranslation) {
  Node n(VLX_PrimShapeSDF_Register, "VLX_PrimShapeSDF",
         {VLX_PrimShapeSDF_Init, VLX_PrimShapeSDF_Evaluate, VLX_PrimShapeSDF_Term});
  auto& node = *n.node;
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(node.SetInput(primPorts::kSrt, Host::Single(CMatrix4f(m))).Succeeded());
  ASSERT_TRUE(node.SetInput(primPorts::kVelocityMultiplier, Host::Single(24.0f)).Succeeded());
  ASSERT_TRUE(node.SetInput(primPorts::kShapeType, Host::Single(int32_t(-1))).Succeeded());
  node.SetTime(CTime(1.0));
  ASSERT_TRUE(node.Evaluate(9).Succeeded());
  sdfStream_t* s = n.sdf(9);
  ASSERT_EQ(s->pools.size(), 1u);
  EXPECT_EQ(s->pools.front().largestValue, 1.0f);
  EXPECT_EQ(velocityAt(s, 0)->x, 0.0f);
  // Elements 12 to 14 hold the translation. Moving by (1, 2, 3) between times 1 and 2 with
  // multiplier 24 gives the velocity (24, 48, 72).
  m[12] = 1;
  m[13] = 2;
  m[14] = 3;
  ASSERT_TRUE(node.SetInput(primPorts::kSrt, Host::Single(CMatrix4f(m))).Succeeded());
  node.SetTime(CTime(2.0));
  ASSERT_TRUE(node.Evaluate(9).Succeeded());
  EXPECT_EQ(*velocityAt(s, 0), dravcore::vec3_t<float>(24, 48, 72));
  const uint64_t stamp = s->changeStamp;
  // Re-evaluating at the same time with the same input leaves the stream's stamp as it was.
  node.SetTime(CTime(2.0));
  ASSERT_TRUE(node.Evaluate(9).Succeeded());
  EXPECT_EQ(s->changeStamp, stamp);  // same time, same input: untouched
  // At time 3 the transform has not moved since time 2, so the velocity is zero.
  node.SetTime(CTime(3.0));
  ASSERT_TRUE(node.Evaluate(9).Succeeded());
  EXPECT_EQ(*velocityAt(s, 0), dravcore::vec3_t<float>(0, 0, 0));  // it stopped
}

namespace {

// A sphere primitive (radius 1, voxel 0.25) and two or four Field streams.
struct StampRig {
  // The primitive node is shape 2 with an identity transform and voxel 0.25, evaluated once in the
  // constructor. sdf points into that node's output and stays usable only while the rig lives.
  Node prim{VLX_PrimShapeSDF_Register,
            "VLX_PrimShapeSDF",
            {VLX_PrimShapeSDF_Init, VLX_PrimShapeSDF_Evaluate, VLX_PrimShapeSDF_Term}};
  // The tests pass the first two or four of these streams, in order.
  fieldStream_t f[4];
  sdfStream_t* sdf = nullptr;
  StampRig() {
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    prim.node->SetInput(primPorts::kShapeType, Host::Single(int32_t(2)));
    prim.node->SetInput(primPorts::kSrt, Host::Single(CMatrix4f(m)));
    prim.node->SetInput(primPorts::kVoxelSize, Host::Single(0.25f));
    prim.node->Evaluate(9);
    sdf = prim.sdf(9);
  }
  // The addresses of the first n streams, in index order, as one array value.
  Host::PortValue fields(int n) {
    std::vector<const void*> p;
    for (int i = 0; i < n; ++i) p.push_back(&f[i]);
    return Host::CustomPointerArray(p);
  }
};

}  // namespace

TEST_F(SdfNodes, StampSDFScalarRefitsAndStampsTheDistance) {
  StampRig rig;
  Node n(VLX_StampSDFScalar_Register, "VLX_StampSDFScalar",
         {VLX_StampSDFScalar_Init, VLX_StampSDFScalar_Evaluate, VLX_StampSDFScalar_Term});
  auto& node = *n.node;
  ASSERT_TRUE(node.SetInput(stampPorts::kFields, rig.fields(2)).Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kSdf, Host::CustomPointer(rig.sdf)).Succeeded());
  // Elements 5 to 10 of the floats look like bounds (-9 to 9); element 4 is the refit voxel size,
  // which the memory-limit test varies.
  ASSERT_TRUE(node.SetInput(stampPorts::kInts, Host::Array<int32_t>({0, 1, 1})).Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kFloats, Host::Array<float>({0, 1, 1, 1, 0.25f, -9, -9, -9, 9, 9, 9, 0, 1, 0}))
                  .Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kString, Host::Single(CString("SDF"))).Succeeded());
  ASSERT_TRUE(node.Evaluate(5).Succeeded());
  // f[0] is the target; the stamp must have given it a grid.
  dravcore::CDataField3D<float>& t = *rig.f[0].field;
  ASSERT_FALSE(t.empty());
  const sdfPool_t& pool = rig.sdf->pools.front();
  float d;
  ASSERT_TRUE(sdftestPoolDistance(pool, 2, 0, 0, d));                           // (0.5, 0, 0)
  // At voxel 0.25, world index (2, 0, 0) is x = 0.5; the target's value there equals the pool's
  // distance at the same index.
  EXPECT_FLOAT_EQ(t.at(2 - t.topology.ox, -t.topology.oy, -t.topology.oz), d);  // the distance itself

  // A refit voxel size the field refuses: the content stays, with a warning.
  t.at(0, 0, 0) = 42.0f;
  const dravcore::fieldTopology_t before = t.topology;
  ASSERT_TRUE(node.SetInput(stampPorts::kFloats, Host::Array<float>({0, 1, 1, 1, 0.25f, -1, -1, -1, 1, 1, 1, 0, 1, 0}))
                  .Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kInts, Host::Array<int32_t>({7, 1, 1})).Succeeded());  // op 7: nothing stamped
  const uint64_t stamp = rig.f[0].changeStamp;
  ASSERT_TRUE(node.Evaluate(5).Succeeded());
  // The grid is kept, yet the change stamp still rises.
  EXPECT_TRUE(dravcore::topologyEqual(before, t.topology));
  EXPECT_GT(rig.f[0].changeStamp, stamp);

  // The same stream twice is refused.
  ASSERT_TRUE(node.SetInput(stampPorts::kFields, Host::CustomPointerArray({&rig.f[0], &rig.f[0]})).Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kInts, Host::Array<int32_t>({0, 1, 1})).Succeeded());
  ASSERT_TRUE(node.Evaluate(5).Succeeded());
  EXPECT_EQ(t.at(0, 0, 0), 42.0f);
  EXPECT_EQ(logLines(4).back(),
            "[VLX][Node:StampSDFScalar]: Target and scratch must be different fields; nothing stamped!");
}

TEST_F(SdfNodes, StampSDFVectorGradientAndRefusedRefit) {
  StampRig rig;
  Node n(VLX_StampSDFVector_Register, "VLX_StampSDFVector",
         {VLX_StampSDFVector_Init, VLX_StampSDFVector_Evaluate, VLX_StampSDFVector_Term});
  auto& node = *n.node;
  // Four streams; the test reads the first as X and expects the second to be 0 at the test point.
  ASSERT_TRUE(node.SetInput(stampPorts::kFields, rig.fields(4)).Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kSdf, Host::CustomPointer(rig.sdf)).Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kInts, Host::Array<int32_t>({0, 1, 1})).Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kFloats,
                            Host::Array<float>({-0.2f, 1, 1, 1, 0, 0, 0, 0.25f, -9, -9, -9, 9, 9, 9, 0, 1, 0}))
                  .Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kString, Host::Single(CString("sdfgradient"))).Succeeded());
  ASSERT_TRUE(node.Evaluate(5).Succeeded());
  dravcore::CDataField3D<float>& X = *rig.f[0].field;
  ASSERT_FALSE(X.empty());
  // At (0.5, 0, 0) the gradient points inwards: (-1, 0, 0).
  const int64_t i = X.index(2 - X.topology.ox, -X.topology.oy, -X.topology.oz);
  EXPECT_NEAR(X.data[i], -1.0f, 1e-5f);
  EXPECT_NEAR(rig.f[1].field->data[i], 0.0f, 1e-5f);

  // f7 = 0 with refit: the targets keep their grids and content (no silent loss).
  X.data[i] = 5.0f;
  const dravcore::fieldTopology_t before = X.topology;
  ASSERT_TRUE(
      node.SetInput(stampPorts::kFloats, Host::Array<float>({-0.2f, 1, 1, 1, 0, 0, 0, 0, -1, -1, -1, 1, 1, 1, 0, 1, 0}))
          .Succeeded());
  ASSERT_TRUE(node.SetInput(stampPorts::kInts, Host::Array<int32_t>({2, 1, 1})).Succeeded());
  ASSERT_TRUE(node.Evaluate(5).Succeeded());
  EXPECT_TRUE(dravcore::topologyEqual(before, X.topology));
  EXPECT_EQ(X.data[i], 5.0f);
  EXPECT_EQ(logLines(4).back(),
            "[VLX][Node:StampSDFVector]: Refit voxel size is below 0.001; target field left as it was!");
}

// A refit above the memory limit allocates nothing: the limit's line, then the stamp's own two
// lines, Status 0 (every path leaves it 0), the targets keep their grids and content. The
// scalar stamp refits one target, the vector stamp three of one grid, all counted: at refit
// voxel 0.04 over [-1, 1]^3 one grid (about 0.55 MiB) fits 1 MiB, three do not.
TEST_F(SdfNodes, StampSDFRefitsAboveTheMemoryLimitAllocateNothing) {
  const struct {
    const char* tag;
    CStatus (*registerFn)(PluginRegistrar&);
    Host::NodeCallbacks callbacks;
    int fields;
    // The refit voxel size sits at float element 4 for the scalar node and element 7 for the
    // vector node. The scalar refit at 0.01 over a span of 2 is 200 voxels an axis, 8 million
    // voxels, far beyond 1 MiB for even one float grid.
    std::vector<float> small, large;  // a refit at the pools' voxel size, then the one refused
  } cases[] = {
      {"StampSDFScalar",
       VLX_StampSDFScalar_Register,
       {VLX_StampSDFScalar_Init, VLX_StampSDFScalar_Evaluate, VLX_StampSDFScalar_Term},
       2,
       {0, 1, 1, 1, 0.25f, -9, -9, -9, 9, 9, 9, 0, 1, 0},
       {0, 1, 1, 1, 0.01f, -1, -1, -1, 1, 1, 1, 0, 1, 0}},
      {"StampSDFVector",
       VLX_StampSDFVector_Register,
       {VLX_StampSDFVector_Init, VLX_StampSDFVector_Evaluate, VLX_StampSDFVector_Term},
       4,
       {-0.2f, 1, 1, 1, 0, 0, 0, 0.25f, -9, -9, -9, 9, 9, 9, 0, 1, 0},
       {-0.2f, 1, 1, 1, 0, 0, 0, 0.04f, -1, -1, -1, 1, 1, 1, 0, 1, 0}},
  };
  // The limit is set to 1 MiB for both cases; the previous limit is returned here and restored
  // after the loop.
  const int64_t previous = dravcore::setEvaluationMemoryLimit(int64_t(1) << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    StampRig rig;
    const std::string name = std::string("VLX_") + c.tag;
    Node n(c.registerFn, name.c_str(), c.callbacks);
    auto& node = *n.node;
    ASSERT_TRUE(node.SetInput(stampPorts::kFields, rig.fields(c.fields)).Succeeded());
    ASSERT_TRUE(node.SetInput(stampPorts::kSdf, Host::CustomPointer(rig.sdf)).Succeeded());
    ASSERT_TRUE(node.SetInput(stampPorts::kInts, Host::Array<int32_t>({1, 1, 1})).Succeeded());
    ASSERT_TRUE(node.SetInput(stampPorts::kString, Host::Single(CString("SDF"))).Succeeded());
    // An empty target refused: it stays empty.
    ASSERT_TRUE(node.SetInput(stampPorts::kFloats, Host::Array<float>(c.large)).Succeeded());
    Host::ClearLog();
    ASSERT_TRUE(node.Evaluate(stampPorts::kStatus).Succeeded());
    EXPECT_EQ(Host::ElementOf<int32_t>(node.GetOutput(stampPorts::kStatus), 0, 0), 0);
    // Every target but the last stream stays empty: f[0] for the scalar node, f[0] to f[2] for the
    // vector node.
    for (int k = 0; k < c.fields - 1; ++k) EXPECT_TRUE(rig.f[k].field->empty()) << k;
    const std::vector<std::string> errors = logLines(SeverityError);
    // Exactly three error lines, in order: the memory limit, the failed expansion, and the target
    // left as it was.
    ASSERT_EQ(errors.size(), 3u);
    const std::string tag = std::string("[VLX][Node:") + c.tag + "]: ";
    // rfind(prefix, 0) == 0 tests for a prefix; the MiB figure varies, so only the fixed start and
    // end of the line are checked.
    EXPECT_EQ(errors[0].rfind(tag + "One evaluation needs ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(" MiB, above the memory limit of 1 MiB (VLX_MEMORY_LIMIT)!"), std::string::npos)
        << errors[0];
    EXPECT_EQ(errors[1], tag + "Unable to expand target field!");
    EXPECT_EQ(errors[2], tag + "Target field left as it was!");

    // A target with a grid and content: both kept.
    ASSERT_TRUE(node.SetInput(stampPorts::kFloats, Host::Array<float>(c.small)).Succeeded());
    // The small refit gives the target a grid, which the refused one must then keep.
    ASSERT_TRUE(node.Evaluate(stampPorts::kStatus).Succeeded());
    dravcore::CDataField3D<float>& t = *rig.f[0].field;
    ASSERT_FALSE(t.empty());
    t.at(0, 0, 0) = 42.0f;  // a corner, outside the stamp's window
    const dravcore::fieldTopology_t before = t.topology;
    ASSERT_TRUE(node.SetInput(stampPorts::kFloats, Host::Array<float>(c.large)).Succeeded());
    Host::ClearLog();
    ASSERT_TRUE(node.Evaluate(stampPorts::kStatus).Succeeded());
    EXPECT_TRUE(dravcore::topologyEqual(before, t.topology));
    EXPECT_EQ(t.at(0, 0, 0), 42.0f);
    // The refused refit again logs three errors.
    EXPECT_EQ(logLines(SeverityError).size(), 3u);
  }
  dravcore::setEvaluationMemoryLimit(previous);
}

// GeometryToSDF's estimate counts every grid a voxel gets: the distance (4 bytes), its
// triangle record (8), the "velocity" vector every pool carries (12) and each named attribute
// (12 a vector, 4 a scalar; one name given twice is attached once), and the closed mesh's
// proxy grid with its records (12 a proxy voxel, ProximityScale voxels wide). The cube's grid
// at voxel 0.1 is 32^3 voxels, at 0.08 36^3; the limit is 1 MiB.
TEST_F(SdfNodes, GeometryToSDFCountsItsAttributeGridsAgainstTheMemoryLimit) {
  // Traced from the names at a 1 MiB limit: 32^3 x 24 is 786432 bytes and fits, 36^3 x 24 is
  // 1119744 bytes and is refused, and 32^3 x 36 is 1179648 bytes and is refused. 32^3 x 28 is
  // 917504 bytes and fits, since the three spellings of "temp" count once.
  const struct {
    const char* name;
    float voxel, proximityScale;
    std::vector<CString> scalars, vectors;
    bool refused;
  } cases[] = {
      {"velocity alone, 32^3 x 24 bytes", 0.1f, 4.0f, {}, {}, false},
      {"velocity alone, 36^3 x 24 bytes", 0.08f, 4.0f, {}, {}, true},
      {"three scalars, 32^3 x 36 bytes", 0.1f, 4.0f, {CString("Temp"), CString("Heat"), CString("Fuel")}, {}, true},
      {"one vector, 32^3 x 36 bytes", 0.1f, 4.0f, {}, {CString("Colour")}, true},
      {"one scalar named thrice, 32^3 x 28 bytes",
       0.1f,
       4.0f,
       {CString("Temp"), CString("TEMP"), CString("temp")},
       {},
       false},
      {"a proxy grid as fine as the grid, 32^3 x (24 + 12) bytes", 0.1f, 1.0f, {}, {}, true},
  };
  // The limit is set to 1 MiB for every case and restored after the loop.
  const int64_t previous = dravcore::setEvaluationMemoryLimit(int64_t(1) << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(VLX_GeometryToSDF_Register, "VLX_GeometryToSDF",
           {VLX_GeometryToSDF_Init, VLX_GeometryToSDF_Evaluate, VLX_GeometryToSDF_Term});
    auto& node = *n.node;
    ASSERT_TRUE(node.SetInput(geometryPorts::kVoxelSize, Host::Single(c.voxel)).Succeeded());
    ASSERT_TRUE(node.SetInput(geometryPorts::kProximityScale, Host::Single(c.proximityScale)).Succeeded());
    ASSERT_TRUE(node.SetInput(geometryPorts::kTrimesh, Host::GeometryValue(cube())).Succeeded());
    if (!c.scalars.empty()) {
      ASSERT_TRUE(node.SetInput(geometryPorts::kScalarNames, Host::Array<CString>(c.scalars)).Succeeded());
      ASSERT_TRUE(node.SetInput(geometryPorts::kScalarValues,
                                Host::Arrays<float>({std::vector<float>(c.scalars.size(), 7.0f)}, true))
                      .Succeeded());
    }
    if (!c.vectors.empty()) {
      ASSERT_TRUE(node.SetInput(geometryPorts::kVectorNames, Host::Array<CString>(c.vectors)).Succeeded());
      ASSERT_TRUE(
          node.SetInput(geometryPorts::kVectorValues,
                        Host::Arrays<CVector3f>({std::vector<CVector3f>(c.vectors.size(), CVector3f(1, 2, 3))}, true))
              .Succeeded());
    }
    Host::ClearLog();
    node.SetTime(CTime(1.0));
    ASSERT_TRUE(node.Evaluate(geometryPorts::kOutSdf).Succeeded());
    const std::vector<std::string> errors = logLines(SeverityError);
    // A refused case leaves the stream without pools; an accepted one has pools.
    EXPECT_EQ(n.sdf(geometryPorts::kOutSdf)->pools.empty(), c.refused);
    if (c.refused) {
      ASSERT_EQ(errors.size(), 1u);
      // Every refused case must report 2 MiB in the line's fixed prefix.
      EXPECT_EQ(errors[0].rfind("[VLX][Node:GeoToSolid]: One evaluation needs 2 MiB, above the memory limit of 1 MiB "
                                "(VLX_MEMORY_LIMIT)!",
                                0),
                0u)
          << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
  }
  dravcore::setEvaluationMemoryLimit(previous);
}

TEST_F(SdfNodes, GeometryToSDFKeepsTheLastSdfSilentlyForAGroupWithAMemberThatIsNotAMesh) {
  Node n(VLX_GeometryToSDF_Register, "VLX_GeometryToSDF",
         {VLX_GeometryToSDF_Init, VLX_GeometryToSDF_Evaluate, VLX_GeometryToSDF_Term});
  auto& node = *n.node;
  // Raw port ids are used here: port 0 takes the voxel size and port 4 the mesh.
  ASSERT_TRUE(node.SetInput(0, Host::Single(0.25f)).Succeeded());
  ASSERT_TRUE(node.SetInput(4, Host::GeometryValue(cube())).Succeeded());
  node.SetTime(CTime(1.0));
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  ASSERT_EQ(n.sdf(200)->pools.size(), 1u);
  const uint64_t stamp = n.sdf(200)->changeStamp;

  Host::Geometry cloud;
  cloud.type = CICEGeometry::PointCloud;
  Host::Geometry group;
  group.type = CICEGeometry::Group;
  // The group holds a moved cube and a point cloud. With the point cloud present, the stream keeps
  // its pool and stamp from time 1, even though the cube member changed.
  group.members = {cube(0.5f), cloud};
  ASSERT_TRUE(node.SetInput(4, Host::GeometryValue(group)).Succeeded());
  Host::ClearLog();
  node.SetTime(CTime(2.0));
  ASSERT_TRUE(node.Evaluate(200).Succeeded());
  EXPECT_EQ(n.sdf(200)->pools.size(), 1u);
  EXPECT_EQ(n.sdf(200)->changeStamp, stamp);
  // The group is skipped without any warning or error line.
  EXPECT_TRUE(logLines(SeverityWarning).empty());
  EXPECT_TRUE(logLines(SeverityError).empty());
}
