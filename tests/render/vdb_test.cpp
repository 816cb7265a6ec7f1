// ReadVDBGridScalar / ReadVDBGridVector3 and the grid-to-field loader.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include "core_system/garray.h"
#include "render_fixture.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_loader.h"

namespace {

using rtest::LoadedScene;
using rtest::logHas;

std::string writeGrids(const std::string& file, const openvdb::GridPtrVec& grids) {
  openvdb::initialize();
  const std::string path = rtest::scratchDir() + file;
  openvdb::io::File f(path);
  f.write(grids);
  f.close();
  return path;
}

// A float grid with smooth values over index box [lo, hi], voxel size `voxel`, and one
// active tile of 8^3 at (64, 0, 0).
openvdb::FloatGrid::Ptr smoothGrid(const std::string& name, int lo, int hi, double voxel, bool tile = false) {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName(name);
  g->setTransform(openvdb::math::Transform::createLinearTransform(voxel));
  auto acc = g->getAccessor();
  for (int k = lo; k <= hi; ++k)
    for (int j = lo; j <= hi; ++j)
      for (int i = lo; i <= hi; ++i) acc.setValue(openvdb::Coord(i, j, k), 1.0f + 0.01f * i + 0.1f * j + 0.5f * k);
  if (tile) g->tree().addTile(1, openvdb::Coord(64, 0, 0), 2.5f, true);
  return g;
}

std::string gridScene(const std::string& shader, const std::string& file, const std::string& grid, int frame = 0) {
  return rtest::withCamera("\"shaders\": [{\"name\": \"g\", \"shader\": \"" + shader +
                           "\", \"params\": {\"frame\": " + std::to_string(frame) + ", \"folder\": \"" +
                           rtest::scratchDir() + "\", \"file\": \"" + file + "\", \"grid\": \"" + grid + "\"}}]");
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces bytes of the file, `offset` bytes after the first `mapType` in it (0: the map's type
// name, 15 + n: byte n of the values of a "UniformScaleMap"), by `bytes`.
void patchMap(const std::string& path, const char* mapType, size_t offset, const std::string& bytes) {
  std::string file = readBytes(path);
  const size_t map = file.find(mapType);
  ASSERT_NE(map, std::string::npos);
  file.replace(map + offset, bytes.size(), bytes);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
}

// Equal bits, or both not a number.
bool sameValue(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(a)) == 0; }

// Blocks of one value (a filled leaf, tiles, zeros of both signs), values that are not
// finite, and a scale-and-translate map.
openvdb::FloatGrid::Ptr mixedGrid() {
  auto g = smoothGrid("density", -10, 20, 1.0);
  auto xf = openvdb::math::Transform::createLinearTransform(0.5);
  xf->postTranslate(openvdb::Vec3d(0.3, -0.7, 1.1));
  g->setTransform(xf);
  auto& tree = g->tree();
  tree.fill(openvdb::CoordBBox(openvdb::Coord(24, 0, 0), openvdb::Coord(31, 7, 7)), 0.75f, true);  // a leaf
  for (int i = 0; i < 8; ++i) tree.setValue(openvdb::Coord(32 + i, i, 0), -0.0f);
  tree.setValue(openvdb::Coord(34, 2, 2), std::numeric_limits<float>::infinity());
  tree.setValue(openvdb::Coord(36, 4, 4), std::numeric_limits<float>::quiet_NaN());
  tree.addTile(1, openvdb::Coord(128, 0, 0), -0.0f, true);
  tree.addTile(1, openvdb::Coord(0, 128, 0), 2.5f, true);
  return g;
}

// The smooth grid on a rotated map (one that is not a per-axis scale and translation).
openvdb::FloatGrid::Ptr rotatedGrid() {
  auto g = smoothGrid("density", -10, 20, 1.0);
  auto xf = openvdb::math::Transform::createLinearTransform(0.5);
  xf->postRotate(0.3, openvdb::math::Z_AXIS);
  g->setTransform(xf);
  return g;
}

TEST(VdbGridShaders, ScalarSamplesMatchTheBoxSamplerInLeavesTilesAndOutside) {
  const struct {
    const char* name;
    openvdb::FloatGrid::Ptr grid;
    float lo, hi;  // world range of the random points
  } cases[] = {
      {"smooth", smoothGrid("density", -10, 20, 0.5, true), -8.0f, 40.0f},
      {"mixed", mixedGrid(), -8.0f, 80.0f},
      {"rotated", rotatedGrid(), -8.0f, 20.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("box_") + c.name;
    writeGrids(file + ".vdb", {c.grid});
    LoadedScene s(gridScene("ReadVDBGridScalar", file, "density"));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(c.lo, c.hi);
    auto acc = c.grid->getConstAccessor();
    auto check = [&](const miVector& p) {
      const float expected =
          openvdb::tools::BoxSampler::sample(acc, c.grid->transform().worldToIndex(openvdb::Vec3d(p.x, p.y, p.z)));
      const float got = s.eval<float>("g", p);
      ASSERT_TRUE(sameValue(got, expected)) << p.x << " " << p.y << " " << p.z << ": " << got << " vs " << expected;
    };
    for (int n = 0; n < 4000; ++n) check({u(rng), u(rng) * 0.3f, u(rng) * 0.3f});
    // Points on voxel and block faces.
    for (int n = -40; n < 200; ++n) check({n * 0.25f, n * 0.0625f, 3.5f - n * 0.125f});
  }
  LoadedScene s(gridScene("ReadVDBGridScalar", "box_smooth", "density"));
  EXPECT_EQ(s.eval<float>("g", {34.5f, 1.0f, 1.0f}), 2.5f);    // inside the tile
  EXPECT_EQ(s.eval<float>("g", {-100.0f, 0.0f, 0.0f}), 0.0f);  // background
}

TEST(VdbGridShaders, SamplesFollowTheObject) {
  auto grid = smoothGrid("density", 0, 8, 1.0);
  writeGrids("moved.vdb", {grid});
  LoadedScene s(gridScene("ReadVDBGridScalar", "moved", "density"));
  mray::Object moved;
  moved.translate[0] = 100.0f;
  EXPECT_EQ(s.eval<float>("g", {102.0f, 3.0f, 4.0f}, &moved), s.eval<float>("g", {2.0f, 3.0f, 4.0f}));
}

TEST(VdbGridShaders, FrameTokenInGridNameSelectsTheFramesGrid) {
  auto a = smoothGrid("d_06", 0, 4, 1.0);
  auto b = smoothGrid("d_07", 0, 4, 1.0);
  b->tree().setValue(openvdb::Coord(1, 1, 1), 42.0f);
  writeGrids("frames.vdb", {a, b});
  LoadedScene s(gridScene("ReadVDBGridScalar", "frames", "d_$F2", 7));
  EXPECT_EQ(s.eval<float>("g", {1, 1, 1}), 42.0f);
}

TEST(VdbGridShaders, WrongTypeOrMissingGridGivesZero) {
  auto vec = openvdb::Vec3SGrid::create(openvdb::Vec3s(0));
  vec->setName("vel");
  vec->tree().setValue(openvdb::Coord(0, 0, 0), openvdb::Vec3s(1, 2, 3));
  writeGrids("vel.vdb", {vec, smoothGrid("density", 0, 4, 1.0)});
  mray::clearLog();
  {
    LoadedScene s(gridScene("ReadVDBGridScalar", "vel", "vel"));
    EXPECT_TRUE(logHas("[VLX]:[ERROR][ReadVDBGridScalar]: Grid has invalid data type! (the file " +
                       rtest::scratchDir() + "vel.vdb holds \"vel\" as a grid of vec3s values)"));
    EXPECT_EQ(s.eval<float>("g", {0, 0, 0}), 0.0f);
  }
  {
    LoadedScene s(gridScene("ReadVDBGridVector3", "vel", "density"));
    EXPECT_TRUE(logHas("[VLX]:[ERROR][ReadVDBGridVector3]: Grid has invalid data type! (the file " +
                       rtest::scratchDir() + "vel.vdb holds \"density\" as a grid of float values)"));
    const miVector v = s.eval<miVector>("g", {3, 4, 5});
    EXPECT_EQ(v.x, 0.0f);  // not the sample position
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_EQ(v.z, 0.0f);
  }
  {
    // A grid of a type not read: each shader's line for the wrong type, before OpenVDB reads any
    // of it (its transform, damaged here, would end the read with another line). The grid comes
    // from OpenVDB's registry of grid types, so that this test compiles none of its tree.
    const openvdb::GridBase::Ptr ints = openvdb::GridBase::createGrid("Tree_int32_5_4_3");
    ints->setName("count");
    const std::string path = writeGrids("ints.vdb", {ints});
    patchMap(path, "UniformScaleMap", 0, "X");
    for (const char* shader : {"ReadVDBGridScalar", "ReadVDBGridVector3"}) {
      mray::clearLog();
      LoadedScene s(gridScene(shader, "ints", "count"));
      EXPECT_TRUE(logHas(std::string("[VLX]:[ERROR][") + shader + "]: Grid has invalid data type! (the file " + path +
                         " holds \"count\" as a grid of int32 values)"))
          << shader;
      EXPECT_FALSE(logHas("XniformScaleMap")) << shader;
    }
  }
  {
    // A grid the file does not hold: the line that names the file, the grid and the file's grids.
    LoadedScene s(gridScene("ReadVDBGridScalar", "vel", "nothere"));
    EXPECT_TRUE(logHas("[VLX]:[ERROR]KeyError: the file " + rtest::scratchDir() +
                       "vel.vdb holds no grid \"nothere\" (it holds \"vel\", \"density\")"));
    EXPECT_EQ(s.eval<float>("g", {0, 0, 0}), 0.0f);
  }
  {
    LoadedScene s(gridScene("ReadVDBGridVector3", "vel", "vel"));
    const miVector v = s.eval<miVector>("g", {0, 0, 0});
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.z, 3.0f);
  }
}

// The bytes of three doubles.
std::string doubles(double x, double y, double z) {
  const double v[3] = {x, y, z};
  return std::string(reinterpret_cast<const char*>(v), sizeof v);
}

// A transform that is not finite, cannot be inverted or stores a voxel size that is not its scale
// is refused as the field readers refuse it: the line naming the file and the grid, and the
// instance left out (its shader gives 0).
// OpenVDB writes some such transforms itself; the others are stored into the map of a file it wrote.
TEST(VdbGridShaders, ATransformThatIsNotFiniteOrDegenerateLeavesTheShaderOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  namespace m = openvdb::math;
  const openvdb::BBoxd frustumBox({0, 0, 0}, {16, 16, 16});
  auto translated = m::Transform::createLinearTransform(0.5);
  translated->postTranslate(openvdb::Vec3d(0.3, -0.7, 1.1));
  const char* kNotFinite = "with a transform that is not finite";
  const char* kDegenerate = "with a degenerate transform (it cannot be inverted)";
  const struct {
    const char* name;
    m::Transform::Ptr transform;
    const char* map;      // the map whose values are replaced, if any
    size_t offset;        // from the map's type name: the values follow it, 24 bytes a vector
    std::string stored;   // the values stored there
    const char* refusal;  // nullptr: read
  } cases[] = {
      {"nan_scale", m::Transform::createLinearTransform(nan), nullptr, 0, "", kNotFinite},
      {"nan_frustum_taper", m::Transform::createFrustumTransform(frustumBox, nan, 2.0), nullptr, 0, "", kNotFinite},
      {"inf_frustum_depth", m::Transform::createFrustumTransform(frustumBox, 0.5, inf), nullptr, 0, "", kNotFinite},
      {"inf_translation", translated, "UniformScaleTranslateMap", 24, doubles(0.3, inf, 1.1), kNotFinite},
      {"zero_scale", m::Transform::createLinearTransform(0.5), "UniformScaleMap", 15, doubles(0, 0, 0), kDegenerate},
      {"zero_voxel_size", m::Transform::createLinearTransform(0.5), "UniformScaleMap", 15 + 24, doubles(0, 0, 0),
       kDegenerate},
      {"wrong_inverse", m::Transform::createLinearTransform(0.5), "UniformScaleMap", 15 + 48, doubles(3, 3, 3),
       kDegenerate},
      {"voxel_size_not_its_scale", m::Transform::createLinearTransform(0.5), "UniformScaleMap", 15 + 24,
       doubles(0.05, 0.05, 0.05), "with a damaged transform (its map stores voxel size 0.05 at scale 0.5)"},
      {"sound", m::Transform::createLinearTransform(0.5), nullptr, 0, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = smoothGrid("density", 0, 4, 1.0);
    grid->setTransform(c.transform);
    const std::string file = std::string("xf_") + c.name;
    const std::string path = writeGrids(file + ".vdb", {grid});
    if (c.map) patchMap(path, c.map, c.offset, c.stored);
    mray::clearLog();
    LoadedScene s(gridScene("ReadVDBGridScalar", file, "density"));
    EXPECT_EQ(s.scene.instances[s.index("g")].ok, !c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(s.eval<float>("g", {1.0f, 1.0f, 1.0f}), 1.0f + 0.01f * 2 + 0.1f * 2 + 0.5f * 2);
      continue;
    }
    EXPECT_TRUE(logHas("[VLX]:[ERROR]ValueError: the file " + path + " holds \"density\" " + c.refusal));
    EXPECT_EQ(s.eval<float>("g", {1.0f, 1.0f, 1.0f}), 0.0f);
  }

  // The vector shader alike; vlxrender renders without the instance and exits 3.
  auto vec = openvdb::Vec3SGrid::create(openvdb::Vec3s(0));
  vec->setName("vel");
  vec->tree().setValue(openvdb::Coord(0), openvdb::Vec3s(1, 2, 3));
  vec->setTransform(m::Transform::createLinearTransform(nan));
  const std::string path = writeGrids("xf_vector.vdb", {vec});
  mray::clearLog();
  {
    LoadedScene s(gridScene("ReadVDBGridVector3", "xf_vector", "vel"));
    EXPECT_FALSE(s.scene.instances[s.index("g")].ok);
    EXPECT_TRUE(logHas("[VLX]:[ERROR]ValueError: the file " + path + " holds \"vel\" " + kNotFinite));
  }
  const std::string scene = rtest::scratchDir() + "xf_scene.json";
  std::ofstream(scene) << gridScene("ReadVDBGridScalar", "xf_nan_scale", "density");
  const rtest::run_t r = rtest::runVlxrender("'" + scene + "' -o '" + rtest::scratchDir() + "xf_scene.png'", "", "",
                                             /*withLog=*/true);
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("holds \"density\" with a transform that is not finite"), std::string::npos) << r.output;
}

TEST(VdbGridShaders, ExitOfOneInstanceLeavesOthersWorking) {
  writeGrids("two.vdb", {smoothGrid("density", 0, 8, 1.0)});
  LoadedScene first(gridScene("ReadVDBGridScalar", "two", "density"));
  const float before = first.eval<float>("g", {2, 2, 2});
  { LoadedScene second(gridScene("ReadVDBGridScalar", "two", "density")); }  // its instance and shader exits run here
  EXPECT_EQ(first.eval<float>("g", {2, 2, 2}), before);
  LoadedScene third(gridScene("ReadVDBGridScalar", "two", "density"));
  EXPECT_EQ(third.eval<float>("g", {2, 2, 2}), before);
}

// ------------------------------------------------------------------ loader

dravcore::text_t text(const std::string& s) {
  dravcore::text_t t;
  t.assign(s.c_str());
  return t;
}

// Every active voxel of the grid has its value in the field at its world position.
void expectAllActiveCopied(const openvdb::FloatGrid& grid, const dravcore::CDataField3D<float>& field) {
  for (auto it = grid.cbeginValueOn(); it; ++it) {
    openvdb::CoordBBox box;
    it.getBoundingBox(box);
    for (const openvdb::Coord& c : {box.min(), box.max()}) {
      const openvdb::Vec3d w = grid.transform().indexToWorld(c);
      const auto& t = field.topology;
      const int64_t x = std::llround(w[0] / t.voxel) - t.ox, y = std::llround(w[1] / t.voxel) - t.oy,
                    z = std::llround(w[2] / t.voxel) - t.oz;
      ASSERT_TRUE(x >= 0 && y >= 0 && z >= 0 && x < t.nx && y < t.ny && z < t.nz) << c;
      EXPECT_EQ(field.at(x, y, z), *it) << c;
    }
  }
}

TEST(VdbGridLoader, CoversEveryActiveValue) {
  struct Case {
    const char* name;
    openvdb::FloatGrid::Ptr grid;
  };
  auto planar = openvdb::FloatGrid::create(0.0f);
  for (int j = 0; j < 40; ++j)
    for (int i = 0; i < 40; ++i) planar->tree().setValue(openvdb::Coord(i, j, 8), 3.0f);
  const Case cases[] = {
      {"upto9", smoothGrid("g", 0, 9, 1.0)},
      {"upto8", smoothGrid("g", 0, 8, 1.0)},  // top layer on a multiple of 4
      {"offset", smoothGrid("g", -13, 5, 0.37)},
      {"tile", smoothGrid("g", 0, 3, 1.0, true)},
      {"planar", planar},
      {"5e6 out at voxel 1", smoothGrid("g", 5000000, 5000009, 1.0)},
      {"-8e6 out at voxel 0.5", smoothGrid("g", -8000009, -8000000, 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.grid->setName("g");
    const std::string path = writeGrids(std::string("load_") + c.name + ".vdb", {c.grid});
    dravcore::CDataField3D<float> field;
    ASSERT_TRUE(vlxmi::loadVDBGridToField(text(path), text("g"), field));
    expectAllActiveCopied(*c.grid, field);
  }
}

TEST(VdbGridLoader, EmptyGridGivesEmptyField) {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName("g");
  const std::string path = writeGrids("load_empty.vdb", {g});
  dravcore::CDataField3D<float> field;
  field.resize(1.0f, 0, 0, 0, 4, 4, 4, 2);
  EXPECT_TRUE(vlxmi::loadVDBGridToField(text(path), text("g"), field));
  EXPECT_TRUE(field.empty());
}

// A grid no field holds (a voxel size below 0.001, a transform that is not finite, values so far
// out that the field's single-precision positions would put them a voxel from their place) is refused with the line
// naming the file and the grid, and the field stays as it was.
TEST(VdbGridLoader, RefusesAGridNoFieldHoldsNamingTheFile) {
  const struct {
    const char* name;
    double voxel;
    int lo;  // the grid's 16^3 voxels start here on each axis
    const char* line;
  } cases[] = {
      {"tiny", 0.0005, 0,
       "at voxel size 0.0005, which no field holds (a field's voxel size is finite and at least 0.001)"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), 0, "with a transform that is not finite"},
      {"far", 1.0, 50000000,
       "50000015 voxels from the origin, where the rounding of a field's single-precision positions would put a value "
       "a voxel or more from its place (a field places each value within half a voxel plus that rounding)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        writeGrids(std::string("load_") + c.name + ".vdb", {smoothGrid("g", c.lo, c.lo + 15, c.voxel)});
    dravcore::CDataField3D<float> field;
    field.resize(1.0f, 0, 0, 0, 4, 4, 4, 2);
    const float* storage = field.data.data;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vlxmi::loadVDBGridToField(text(path), text("g"), field));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR]ValueError: the file " + path + " holds \"g\" " + c.line), std::string::npos) << out;
    EXPECT_EQ(field.topology.nx, 4);
    EXPECT_EQ(field.data.data, storage);
  }
}

TEST(VdbGridLoader, RefusesMissingGridWrongTypeAndMissingFile) {
  auto vec = openvdb::Vec3SGrid::create(openvdb::Vec3s(0));
  vec->setName("v");
  const std::string path = writeGrids("load_vec.vdb", {vec});
  dravcore::CDataField3D<float> field;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vlxmi::loadVDBGridToField(text(path), text("nothere"), field));
  const std::string none = testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.find("[ERROR]"), std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vlxmi::loadVDBGridToField(text(path), text("v"), field));
  EXPECT_FALSE(vlxmi::loadVDBGridToField(text(rtest::scratchDir() + "missing.vdb"), text("v"), field));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR][PackedVolumeShader]: Grid has invalid data type! (the file " + path +
                     " holds \"v\" as a grid of vec3s values)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("missing.vdb"), std::string::npos) << out;
}

}  // namespace
