// Fields as OpenVDB float grids and back, and OpenVDB files written in one step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "core_system/thread_pool.h"
#include "tests/common/log_capture.h"
#include "tests/common/switched_folder.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_read.h"
#include "vdb_io_test_util.h"
#include "vdb_storage_fixture.h"

using dravcore::text_t;
using namespace vdbiotest;

namespace {

class VdbGrid : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { openvdb::initialize(); }
  void TearDown() override { dravcore::globalThreadPool().stop(); }
};

openvdb::FloatGrid::Ptr gridWithValues(double voxel, const std::vector<std::pair<openvdb::Coord, float>>& values) {
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(voxel));
  auto acc = grid->getAccessor();
  for (const auto& [c, v] : values) acc.setValue(c, v);
  return grid;
}

}  // namespace

TEST_F(VdbGrid, FieldBecomesAFogGridWithIndexPlusOriginAndTheMagnitudeCut) {
  Field f;
  f.setName("density");
  ASSERT_TRUE(f.resize(0.5f, -8, 0, 4, 4, 3, 2, 2));
  f.at(0, 0, 0) = -2.0f;          // negative values are kept
  f.at(1, 0, 0) = 1e-5f;          // exactly the cut: active
  f.at(2, 0, 0) = 0.99999e-5f;    // below: inactive
  f.at(3, 2, 1) = 7.0f;           // far corner
  f.at(2, 1, 1) = std::nanf("");  // not a magnitude at or above the cut
  f.at(1, 1, 1) = -1e-6f;

  uint32_t cutBits;
  std::memcpy(&cutBits, &dravcore::kVdbActiveCut, 4);
  EXPECT_EQ(cutBits, 0x3727C5ACu);

  const auto grid = dravcore::fieldToFloatGrid(f, text_t("dens_07"));
  EXPECT_EQ(grid->getName(), "dens_07");
  EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
  EXPECT_EQ(grid->background(), 0.0f);
  EXPECT_EQ(grid->voxelSize(), openvdb::Vec3d(0.5));
  EXPECT_EQ(grid->transform().indexToWorld(openvdb::Coord(0)), openvdb::Vec3d(0.0));
  EXPECT_EQ(grid->activeVoxelCount(), 3u);
  const auto acc = grid->getConstAccessor();
  EXPECT_TRUE(acc.isValueOn(openvdb::Coord(-8, 0, 4)));
  EXPECT_EQ(acc.getValue(openvdb::Coord(-8, 0, 4)), -2.0f);
  EXPECT_EQ(acc.getValue(openvdb::Coord(-7, 0, 4)), 1e-5f);
  EXPECT_FALSE(acc.isValueOn(openvdb::Coord(-6, 0, 4)));
  EXPECT_EQ(acc.getValue(openvdb::Coord(-5, 2, 5)), 7.0f);
}

// A field goes to the grid voxel by voxel at index + origin, wherever it lies (several leaf layers,
// built by several participants; far from the origin, where a single-precision position would put
// neighbours on one grid voxel; at both ends of the 32-bit range): exactly the voxels at or above
// the cut are active, each with its value. A field with an active voxel whose coordinate leaves 32
// bits is refused; zeros there are not written. Read back, a grid the read places comes back whole,
// each value at its index; one farther out is refused by the read.
TEST_F(VdbGrid, FieldsBecomeGridsVoxelForVoxelWhereverTheyLie) {
  const struct {
    const char* name;
    float voxel;
    int64_t origin[3], n[3];
    bool refused;
    bool readsBack;
    int64_t quietFrom = INT64_MAX;  // the x index from which the field holds zeros
  } cases[] = {
      {"near the origin", 0.3f, {-13, 5, -21}, {24, 16, 70}, false, true},
      {"x = 5e6 at 0.1", 0.1f, {50000000, 0, 0}, {32, 32, 32}, false, false},
      {"1e7 voxels of 0.1", 0.1f, {10000000, 0, 0}, {32, 16, 16}, false, true},
      {"5e6 voxels of 1", 1.0f, {-5000000, 5000000, 0}, {16, 16, 16}, false, true},
      {"10^7 voxels at 0.001", 0.001f, {10000000, 10000000, 10000000}, {16, 16, 16}, false, true},
      {"up to 2^31 - 1", 1.0f, {INT32_MAX - 15, 0, INT32_MIN}, {16, 16, 16}, false, false},
      {"across 2^31, zeros beyond", 1.0f, {INT32_MAX - 15, 0, 0}, {32, 16, 16}, false, false, 16},
      {"across 2^31, a value beyond", 1.0f, {INT32_MAX - 15, 0, 0}, {32, 16, 16}, true, false, 17},
      {"one voxel past 2^31 - 1", 1.0f, {INT32_MAX - 14, 0, 0}, {16, 16, 16}, true, false},
      {"one voxel below -2^31", 1.0f, {0, int64_t(INT32_MIN) - 1, 0}, {16, 16, 16}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Field f;
    makeField(f, "density", c.voxel, c.origin[0], c.origin[1], c.origin[2], c.n[0], c.n[1], c.n[2]);
    int64_t active = 0;
    for (int64_t k = 0; k < c.n[2]; ++k)
      for (int64_t j = 0; j < c.n[1]; ++j)
        for (int64_t i = 0; i < c.n[0]; ++i) {
          if ((i + 2 * j + 3 * k) % 5 == 0) f.at(i, j, k) = (i + j) % 2 ? 0.0f : 0.99999e-5f;
          if (i >= c.quietFrom) f.at(i, j, k) = 0.0f;
          active += f.at(i, j, k) >= 1e-5f;
        }
    openvdb::FloatGrid::Ptr grid;
    try {
      grid = dravcore::fieldToFloatGrid(f, text_t("density"));
    } catch (const openvdb::ValueError&) {
    }
    EXPECT_EQ(!grid, c.refused);
    if (!grid) continue;
    EXPECT_EQ(int64_t(grid->activeVoxelCount()), active);
    const auto acc = grid->getConstAccessor();
    int64_t wrong = 0;
    for (int64_t k = 0; k < c.n[2]; ++k)
      for (int64_t j = 0; j < c.n[1]; ++j)
        for (int64_t i = 0; i < std::min(c.n[0], c.quietFrom); ++i) {
          const openvdb::Coord at(int(i + c.origin[0]), int(j + c.origin[1]), int(k + c.origin[2]));
          const bool on = f.at(i, j, k) >= 1e-5f;
          wrong += acc.isValueOn(at) != on || (on && acc.getValue(at) != f.at(i, j, k));
        }
    EXPECT_EQ(wrong, 0);

    Field back;
    bool read = false;
    try {
      read = dravcore::floatGridToField(*grid, back);
    } catch (const openvdb::ValueError&) {
    }
    EXPECT_EQ(read, c.readsBack);
    if (!read) continue;
    const auto& t = back.topology;
    ASSERT_EQ(t.voxel, c.voxel);
    int64_t misplaced = 0;
    for (int64_t k = 0; k < c.n[2]; ++k)
      for (int64_t j = 0; j < c.n[1]; ++j)
        for (int64_t i = 0; i < c.n[0]; ++i) {
          const float v = f.at(i, j, k) >= 1e-5f ? f.at(i, j, k) : 0.0f;
          misplaced += back.at(i + c.origin[0] - t.ox, j + c.origin[1] - t.oy, k + c.origin[2] - t.oz) != v;
        }
    EXPECT_EQ(misplaced, 0);
  }
}

// Voxels beyond the 32-bit grid index range cannot be written; zeros there do not matter.
TEST_F(VdbGrid, ActiveVoxelsWithoutAGridCoordinateAreAnError) {
  Field f;
  ASSERT_TRUE(f.resize(1.0f, int64_t(1) << 33, 0, 0, 4, 4, 4, 2));
  EXPECT_EQ(dravcore::fieldToFloatGrid(f, text_t("far"))->activeVoxelCount(), 0u);
  f.at(1, 2, 3) = 1.0f;
  EXPECT_THROW(dravcore::fieldToFloatGrid(f, text_t("far")), openvdb::ValueError);
}

TEST_F(VdbGrid, EmptyAndQuietFieldsGiveEmptyGridsThatReadBackEmpty) {
  Field empty;
  const auto g0 = dravcore::fieldToFloatGrid(empty, text_t("a"));
  EXPECT_TRUE(g0->empty());
  EXPECT_EQ(g0->voxelSize(), openvdb::Vec3d(1.0));

  Field quiet;
  ASSERT_TRUE(quiet.resize(0.25f, 0, 0, 0, 4, 4, 4, 2));
  quiet.at(1, 1, 1) = 5e-6f;
  const auto g1 = dravcore::fieldToFloatGrid(quiet, text_t("b"));
  EXPECT_EQ(g1->activeVoxelCount(), 0u);
  EXPECT_EQ(g1->voxelSize(), openvdb::Vec3d(0.25));

  Field target;
  makeField(target, "keep", 1.0f, 0, 0, 0, 4, 4, 4);
  ASSERT_TRUE(dravcore::floatGridToField(*g1, target));
  EXPECT_TRUE(target.empty());
  EXPECT_STREQ(target.name, "keep");
}

namespace {

// The transform of a scale map (uniform when the scale is) that stores `scale` and, as its voxel
// size, `voxel`, translated by `translation` when one is given, read as a file gives it (OpenVDB's
// constructors refuse some of these, make other maps of some, and round the scale of a translated
// one).
openvdb::math::Transform::Ptr storing(const openvdb::Vec3d& scale, const openvdb::Vec3d& voxel,
                                      const std::optional<openvdb::Vec3d>& translation = std::nullopt) {
  std::stringstream stored;
  openvdb::io::setCurrentVersion(stored);
  const bool uniform = scale[0] == scale[1] && scale[0] == scale[2];
  openvdb::writeString(stored,
                       std::string(uniform ? "UniformScale" : "Scale") + (translation ? "TranslateMap" : "Map"));
  if (translation) translation->write(stored);
  const openvdb::Vec3d one(1.0);
  for (const openvdb::Vec3d& v : {scale, voxel, one / scale, one / (scale * scale), 0.5 * one / scale}) v.write(stored);
  auto xf = openvdb::math::Transform::createLinearTransform();
  xf->read(stored);
  return xf;
}
openvdb::math::Transform::Ptr storing(double scale, double voxel) {
  return storing(openvdb::Vec3d(scale), openvdb::Vec3d(voxel));
}

openvdb::math::Transform::Ptr scaled(const openvdb::Vec3d& scale, const openvdb::Vec3d& translation = {0, 0, 0}) {
  return std::make_shared<openvdb::math::Transform>(
      std::make_shared<openvdb::math::ScaleTranslateMap>(scale, translation));
}

}  // namespace

// A voxel size no field holds (below 0.001 on any axis, or beyond a float) is refused with a line
// that names the file, the grid, the size and the smallest a field holds; a transform that is not
// finite, is degenerate, or stores a voxel size that is not its scale is refused with a line naming
// the file and the grid. The field stays as it was. From 0.001 on the grid is read at its size.
TEST_F(VdbGrid, AVoxelSizeOrTransformNoFieldHoldsIsRefusedNamingTheGrid) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::string notFinite = "with a transform that is not finite";
  const std::string degenerate = "with a degenerate transform (it cannot be inverted)";
  const std::string limit = ", which no field holds (a field's voxel size is finite and at least 0.001)";
  const openvdb::BBoxd frustumBox({0, 0, 0}, {16, 16, 16});
  auto translated = openvdb::math::Transform::createLinearTransform(0.5);
  translated->postTranslate(openvdb::Vec3d(0.3, inf, 1.1));
  const struct {
    const char* name;
    openvdb::math::Transform::Ptr xf;
    std::string refusal;  // what the line says after the grid; empty: the grid is read
    float voxel;          // the field's voxel size when read
  } cases[] = {
      {"0.0005", storing(0.0005, 0.0005), "at voxel size 0.0005" + limit, 0},
      {"0.00099", storing(0.00099, 0.00099), "at voxel size 0.00099" + limit, 0},
      {"below 0.001 on two axes", storing({0.05, 0.0005, 0.0005}, {0.05, 0.0005, 0.0005}),
       "at voxel sizes (0.05, 0.0005, 0.0005)" + limit, 0},
      {"beyond a float", storing(1e300, 1e300), "at voxel size 1e+300" + limit, 0},
      {"nearly singular", storing({0.05, 1e-7, 1e-7}, {0.05, 1e-7, 1e-7}),
       "at voxel sizes (0.05, 1e-07, 1e-07)" + limit, 0},
      {"stored size 0", storing(0.05, 0.0), degenerate, 0},
      {"stored size negative", storing(0.05, -0.05), degenerate, 0},
      {"stored size a lie", storing(0.0005, 0.05),
       "with a damaged transform (its map stores voxel size 0.05 at scale 0.0005)", 0},
      {"stored size tiny", storing(0.05, 1e-300),
       "with a damaged transform (its map stores voxel size 1e-300 at scale 0.05)", 0},
      {"stored size nan", storing(0.05, nan), notFinite, 0},
      {"stored size inf", storing(0.05, inf), notFinite, 0},
      {"scale nan", storing(nan, nan), notFinite, 0},
      {"translation inf", translated, notFinite, 0},
      {"frustum depth inf", openvdb::math::Transform::createFrustumTransform(frustumBox, 0.5, inf), notFinite, 0},
      {"frustum depth 0", openvdb::math::Transform::createFrustumTransform(frustumBox, 0.5, 0.0), degenerate, 0},
      {"0.001", storing(0.001, 0.001), "", 0.001f},
      {"0.001 stored a rounding small", storing(0.0009999999892897904, 0.0009999999892897904), "", 0.001f},
      {"0.00099999998", storing(0.00099999998, 0.00099999998), "at voxel size 0.00099999998" + limit, 0},
      {"0.0011", storing(0.0011, 0.0011), "", 0.0011f},
      {"finest axis", scaled({0.2, 0.1, 0.3}), "", 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = gridWithValues(1.0, {{openvdb::Coord(0), 1.0f}, {openvdb::Coord(3), 2.0f}});
    grid->setTransform(c.xf);
    Field f;
    makeField(f, "keep", 1.0f, 0, 0, 0, 4, 4, 4);
    const float* storage = f.data.data;
    if (c.refusal.empty()) {
      ASSERT_TRUE(dravcore::floatGridToField(*grid, f, {"/frames/cache.vdb", "density"}));
      EXPECT_EQ(f.topology.voxel, c.voxel);
      EXPECT_EQ(f.at(-f.topology.ox, -f.topology.oy, -f.topology.oz), 1.0f);  // grid voxel 0
      continue;
    }
    try {
      dravcore::floatGridToField(*grid, f, {"/frames/cache.vdb", "density"});
      ADD_FAILURE() << "read";
    } catch (const openvdb::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "ValueError: the file /frames/cache.vdb holds \"density\" " + c.refusal);
    }
    EXPECT_EQ(f.topology.nx, 4);
    EXPECT_EQ(f.data.data, storage);
  }
}

namespace {

// A map of scale and translation (uniform when the scale is), the same translation on each axis.
openvdb::math::Transform::Ptr lattice(const openvdb::Vec3d& scale, double offset) {
  if (scale[0] == scale[1] && scale[0] == scale[2]) {
    auto xf = openvdb::math::Transform::createLinearTransform(scale[0]);
    xf->postTranslate(openvdb::Vec3d(offset));
    return xf;
  }
  return scaled(scale, openvdb::Vec3d(offset));
}

// A map at voxel size 0.1 turned a quarter turn about an axis by OpenVDB (which leaves entries of
// 6e-17 beside the permutation), then translated.
openvdb::math::Transform::Ptr quarterTurn(openvdb::math::Axis axis, double angle, const openvdb::Vec3d& offset) {
  auto xf = openvdb::math::Transform::createLinearTransform(0.1);
  xf->postRotate(angle, axis);
  xf->postTranslate(offset);
  return xf;
}

// A map whose 3x3 part was computed in single precision: voxel size `voxel` on each axis, turned
// a quarter turn about x (index y to world z, index z to world -y, as a Z-up to Y-up conversion in
// float writes it: cos 90 is -4.371139e-08 there), then translated.
openvdb::math::Transform::Ptr floatQuarterTurn(double voxel, const openvdb::Vec3d& offset) {
  const double c = std::cos(float(M_PI / 2)), s = std::sin(float(M_PI / 2));
  openvdb::Mat4d m = openvdb::Mat4d::identity();
  m(0, 0) = voxel;
  m(1, 1) = voxel * c;
  m(1, 2) = voxel * s;
  m(2, 1) = -voxel * s;
  m(2, 2) = voxel * c;
  m.setTranslation(offset);
  return std::make_shared<openvdb::math::Transform>(std::make_shared<openvdb::math::AffineMap>(m));
}

// An affine map whose 3x3 part is `m`, translated.
openvdb::math::Transform::Ptr affine(const openvdb::Mat3d& m, const openvdb::Vec3d& offset) {
  openvdb::Mat4d full = openvdb::Mat4d::identity();
  full.setMat3(m);
  full.setTranslation(offset);
  return std::make_shared<openvdb::math::Transform>(std::make_shared<openvdb::math::AffineMap>(full));
}

// Reads the grid into `f`, a failure of the row when it is refused (so that the table's other rows
// still run).
bool readsWhole(const openvdb::FloatGrid& grid, Field& f) {
  try {
    if (dravcore::floatGridToField(grid, f, {"/frames/far.vdb", "density"})) return true;
    ADD_FAILURE() << "not read";
  } catch (const openvdb::Exception& e) {
    ADD_FAILURE() << e.what();
  }
  return false;
}

// Reads the grid into a field of 4^3 voxels that the read must leave as it was: refused with
// `refusal` after the file and grid a refusal names.
void expectRefusedKeepingTheField(const openvdb::FloatGrid& grid, const std::string& refusal) {
  Field f;
  makeField(f, "keep", 1.0f, 0, 0, 0, 4, 4, 4);
  const float* storage = f.data.data;
  try {
    dravcore::floatGridToField(grid, f, {"/frames/far.vdb", "density"});
    ADD_FAILURE() << "read";
  } catch (const openvdb::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "ValueError: the file /frames/far.vdb holds \"density\" " + refusal);
  }
  EXPECT_EQ(f.data.data, storage);
  EXPECT_EQ(f.topology.nx, 4);
  EXPECT_EQ(f.at(3, 3, 3), voxelId(3, 3, 3));
}

}  // namespace

// A 16^3 grid whose every voxel holds a value of its own, on a lattice (scale and translation, axes
// swapped, mirrored or cycled, or a map computed in single precision whose off-axis entries reach a
// small fraction of a voxel over the grid): each value arrives in the field within half a voxel of
// the grid voxel's centre on each axis, plus the rounding of the field's own position
// (float(index) * voxel in single precision), and always under a voxel from it. On the field's
// voxel size each arrives exactly once, whatever fraction of a voxel the lattice is offset by; a
// coarser axis repeats its values over the field voxels it covers, the same number of them for each
// value, the end layers too, when its voxel is a whole number of field voxels (a boundary on a field
// voxel's centre is a tie, which goes up on every voxel alike). Scales the file stores a rounding
// away from what the field holds (0.1 as 0.099999999976716936, 0.01 as 0.010000000009313226) read
// as those, far out as near, a cell-centred grid's half-voxel tie judged at the scale it meant. A
// grid whose values the field's positions would put a voxel or more from their place is refused,
// naming the file, the grid and the distance, and the field stays as it was.
TEST_F(VdbGrid, ALatticeArrivesWholeOrIsRefused) {
  using openvdb::Vec3d;
  const double floatCos90 = std::cos(float(M_PI / 2));  // -4.37e-8: a matrix computed in single precision
  const std::string beyond =
      " voxels from the origin, where the rounding of a field's single-precision positions would put a value a "
      "voxel or more from its place (a field places each value within half a voxel plus that rounding)";
  const struct {
    std::string name;
    openvdb::math::Transform::Ptr xf;
    openvdb::Coord start;  // the grid's first voxel
    int times;             // the field voxels each value arrives in
    std::string refusal;   // what the line says after the grid; empty: the grid is read
  } cases[] = {
      {"0.1 offset 0.05", lattice(Vec3d(0.1), 0.05), {}, 1, ""},
      {"0.05 offset 0.025", lattice(Vec3d(0.05), 0.025), {}, 1, ""},
      {"0.2 offset 0.1", lattice(Vec3d(0.2), 0.1), {}, 1, ""},
      {"0.3 offset 0.15", lattice(Vec3d(0.3), 0.15), {}, 1, ""},
      {"0.01 offset 0.005", lattice(Vec3d(0.01), 0.005), {}, 1, ""},
      {"0.1 offset -0.05", lattice(Vec3d(0.1), -0.05), {}, 1, ""},
      {"0.25 offset 0.125", lattice(Vec3d(0.25), 0.125), {}, 1, ""},
      {"0.1", lattice(Vec3d(0.1), 0.0), {}, 1, ""},
      {"mirrored x and z", lattice({-0.1, 0.1, -0.1}, 0.05), {}, 1, ""},
      {"(0.2, 0.1, 0.1)", lattice({0.2, 0.1, 0.1}, 0.0), {}, 2, ""},
      {"(0.05, 0.005, 0.005)", lattice({0.05, 0.005, 0.005}, 0.0), {}, 10, ""},
      {"(0.05, 0.005, 0.005) offset 0.0025", lattice({0.05, 0.005, 0.005}, 0.0025), {}, 10, ""},
      {"(0.2, 0.1, 0.1) offset 0.1", lattice({0.2, 0.1, 0.1}, 0.1), {}, 2, ""},
      {"(0.1, 0.3, 0.1) offset 0.15", lattice({0.1, 0.3, 0.1}, 0.15), {}, 3, ""},
      {"(0.3, 0.1, 0.7) offset 0.35", lattice({0.3, 0.1, 0.7}, 0.35), {}, 21, ""},
      {"(2, 0.1, 0.1)", lattice({2, 0.1, 0.1}, 0.0), {}, 20, ""},
      {"(1, 0.001, 0.001)", lattice({1, 0.001, 0.001}, 0.0), {}, 1000, ""},
      {"slab (0.01, 0.01, 1)", lattice({0.01, 0.01, 1}, 0.0), {}, 100, ""},
      {"quarter turn about z, offset half a voxel",
       quarterTurn(openvdb::math::Z_AXIS, -M_PI / 2, {0.05, 0.05, 0}),
       {},
       1,
       ""},
      {"quarter turn about x, offset half a voxel",
       quarterTurn(openvdb::math::X_AXIS, -M_PI / 2, {0.05, 0.05, 0.05}),
       {},
       1,
       ""},
      {"single-precision quarter turn at 1, offset half a voxel", floatQuarterTurn(1.0, Vec3d(0.5)), {}, 1, ""},
      {"single-precision quarter turn at 0.3, offset half a voxel", floatQuarterTurn(0.3, Vec3d(0.15)), {}, 1, ""},
      {"single-precision quarter turn at 1, index box at 1e7, offset half a voxel",
       floatQuarterTurn(1.0, Vec3d(0.5)),
       {0, 10000000, 10000000},
       1,
       ""},
      {"diagonal with an entry 1e-11, offset half a voxel",
       affine(openvdb::Mat3d(0.1, 1e-11, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.1), Vec3d(0.05)),
       {},
       1,
       ""},
      {"single-precision mirrored 3-cycle at 0.1, index box at 4e4, offset half a voxel",
       affine(openvdb::Mat3d(-0.1, 0.0, floatCos90 * 0.1, 0.0, floatCos90 * 0.1, 0.1, floatCos90 * 0.1, 0.1, 0.0),
              Vec3d(0.05, -0.05, 0.05)),
       {40000, 0, 0},
       1,
       ""},
      {"3-cycle x to y to z at (0.1, 0.2, 0.3), offset half a voxel",
       affine(openvdb::Mat3d(0.0, 0.1, 0.0, 0.0, 0.0, 0.2, 0.3, 0.0, 0.0), Vec3d(0.15, 0.05, 0.1)),
       {},
       6,
       ""},
      {"1 at x = 5e6", scaled(Vec3d(1), {5e6, 0, 0}), {}, 1, ""},
      {"1 at x = -5e6, offset half a voxel", scaled(Vec3d(1), {-5e6 + 0.5, 0.5, 0.5}), {}, 1, ""},
      {"index box at 8e6", lattice(Vec3d(1), 0.0), {8000000, 0, 0}, 1, ""},
      {"0.5 at 1e7 voxels", lattice(Vec3d(0.5), 5e6), {}, 1, ""},
      {"0.25 at 1.2e7 voxels", lattice(Vec3d(0.25), 3e6), {}, 1, ""},
      {"(0.1, 0.3, 0.2) stored a rounding away, cell-centred at 6e6 and 1.08e7 voxels",
       scaled({0.099999999976716936, 0.30000000004656613, 0.2}, {-600000.05, 1080000.15, 0.0}),
       {},
       6,
       ""},
      {"0.001 stored a rounding small, offset half a voxel", lattice(Vec3d(0.0009999999892897904), 0.0005), {}, 1, ""},
      {"0.01 stored a rounding off on each axis, cell-centred 1.343e7 voxels out",
       storing({0.010000000009313226, 0.00999999999476131, 0.010000000002037268},
               {0.010000000009313226, 0.00999999999476131, 0.010000000002037268}, Vec3d(134300.005)),
       {},
       1,
       ""},
      {"0.3 stored as 0.29999999999999993, offset half a voxel, index box at 1e7",
       storing(Vec3d(0.29999999999999993), Vec3d(0.29999999999999993), Vec3d(0.15)),
       {10000000, 10000000, 10000000},
       1,
       ""},
      {"0.3, index box at 1.2e7: placed under a voxel", lattice(Vec3d(0.3), 0.0), {12000000, 0, 0}, 1, ""},
      {"0.3, index box at 1.4e7: a voxel or more", lattice(Vec3d(0.3), 0.0), {14000000, 0, 0}, 0, "14000015" + beyond},
      {"0.001 at 1e6", lattice(Vec3d(0.001), 1e6), {}, 0, "1000000015" + beyond},
      {"0.1 at 1e7 + 0.05", lattice(Vec3d(0.1), 1e7 + 0.05), {}, 0, "100000016" + beyond},
      {"index box at 2^31 - 16", lattice(Vec3d(0.1), 0.0), {INT32_MAX - 15, 0, 0}, 0, "2147483647" + beyond},
      {"index box at -2^31", lattice(Vec3d(0.1), 0.0), {0, INT32_MIN, 0}, 0, "2147483648" + beyond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->setTransform(c.xf);
    auto acc = grid->getAccessor();
    for (int k = 0; k < 16; ++k)
      for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) acc.setValue(c.start.offsetBy(i, j, k), float(1 + i + 16 * j + 256 * k));
    if (!c.refusal.empty()) {
      expectRefusedKeepingTheField(*grid, c.refusal);
      continue;
    }
    Field f;
    if (!readsWhole(*grid, f)) continue;
    const auto& t = f.topology;
    // The world extent of a grid voxel along each world axis: the scale of the index axis it takes
    // (an entry a single-precision matrix leaves off the permutation is no part of it).
    const openvdb::Mat4d m = c.xf->baseMap()->getAffineMap()->getConstMat4();
    double extent[3];
    for (int a = 0; a < 3; ++a) extent[a] = std::max({std::fabs(m(0, a)), std::fabs(m(1, a)), std::fabs(m(2, a))});
    const double finest = std::min({extent[0], extent[1], extent[2]});
    std::vector<int> arrived(4096, 0);
    for (int64_t k = 0; k < t.nz; ++k)
      for (int64_t j = 0; j < t.ny; ++j)
        for (int64_t i = 0; i < t.nx; ++i) {
          const float v = f.at(i, j, k);
          if (v == 0.0f) continue;
          const int id = int(v) - 1;
          ASSERT_TRUE(id >= 0 && id < 4096 && float(id + 1) == v) << v;
          ++arrived[id];
          const int64_t index[3] = {i + t.ox, j + t.oy, k + t.oz};
          const Vec3d centre = c.xf->indexToWorld(c.start.offsetBy(id % 16, id / 16 % 16, id / 256));
          for (int a = 0; a < 3; ++a) {
            // The rounding of the field's own position, from the index times the grid's finest size
            // or times the field's voxel size (a coarse axis is mapped by the latter).
            const double position = float(index[a]) * t.voxel;
            const double rounding =
                std::max(std::fabs(position - index[a] * finest), std::fabs(position - index[a] * double(t.voxel)));
            ASSERT_LE(std::fabs(position - centre[a]), 0.5 * extent[a] + rounding + 2e-6) << "axis " << a;
            ASSERT_LT(std::fabs(position - centre[a]), 0.5 * (extent[a] + t.voxel)) << "axis " << a;
          }
        }
    int missing = 0, otherTimes = 0;
    for (int n : arrived) {
      missing += n == 0;
      otherTimes += n != 0 && n != c.times;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(otherTimes, 0);
  }
}

TEST_F(VdbGrid, GridBecomesAFieldPaddedAndWidenedToMultiplesOfFour) {
  std::vector<std::pair<openvdb::Coord, float>> values;
  for (int i = 0; i <= 9; ++i) values.push_back({openvdb::Coord(i, 9 - i, i / 2), float(i + 1)});
  const auto grid = gridWithValues(1.0, values);
  Field f;
  f.setName("density");
  ASSERT_TRUE(dravcore::floatGridToField(*grid, f));
  EXPECT_STREQ(f.name, "density");
  EXPECT_EQ(f.topology.voxel, 1.0f);
  EXPECT_EQ(f.topology.ox, -8);
  EXPECT_EQ(f.topology.oy, -8);
  EXPECT_EQ(f.topology.oz, -8);
  EXPECT_EQ(f.topology.nx, 24);
  EXPECT_EQ(f.topology.ny, 24);
  EXPECT_EQ(f.topology.nz, 20);  // active 0..4 on z: [-4.1, 8.1] -> voxels -8 .. 11
  double sum = 0;
  for (float v : f.data) sum += v;
  EXPECT_EQ(sum, 55.0);  // every value once, zero elsewhere
  for (const auto& [c, v] : values) EXPECT_EQ(f.at(c.x() + 8, c.y() + 8, c.z() + 8), v);
}

TEST_F(VdbGrid, ActiveTilesAreCopiedOverTheirWholeExtent) {
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->tree().addTile(1, openvdb::Coord(8, 0, 0), 3.0f, true);  // an 8^3 tile at 8..15, 0..7, 0..7
  grid->getAccessor().setValue(openvdb::Coord(0, 0, 0), 1.0f);
  Field f;
  ASSERT_TRUE(dravcore::floatGridToField(*grid, f));
  ASSERT_EQ(f.topology.ox, -8);
  EXPECT_EQ(f.at(8, 8, 8), 1.0f);
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 8; x < 16; ++x) ASSERT_EQ(f.at(x + 8, y + 8, z + 8), 3.0f) << x << " " << y << " " << z;
  EXPECT_EQ(f.at(16 + 8, 0 + 8, 0 + 8), 0.0f);
}

// A rotated grid: every field voxel takes the grid value at floor(index + 0.5) of its
// world position. The values no field voxel takes are counted in one warning line naming the grid;
// a grid whose every value is taken gets none.
TEST_F(VdbGrid, RotatedTransformsMapEveryVoxelThroughTheTransform) {
  for (const double angle : {0.3, 0.05}) {
    SCOPED_TRACE(angle);
    auto grid = openvdb::FloatGrid::create(0.0f);
    openvdb::math::Transform::Ptr xf = openvdb::math::Transform::createLinearTransform(0.5);
    xf->postRotate(angle, openvdb::math::Z_AXIS);
    grid->setTransform(xf);
    auto acc = grid->getAccessor();
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 5; ++j) acc.setValue(openvdb::Coord(i, j, i % 3), float(1 + i + 10 * j));
    Field f;
    vlxtest::LogCapture log;
    ASSERT_TRUE(dravcore::floatGridToField(*grid, f, {"/frames/turned.vdb", "density"}));
    const auto& t = f.topology;
    int64_t nonZero = 0;
    std::set<float> arrived;
    for (int64_t k = 0; k < t.nz; ++k)
      for (int64_t j = 0; j < t.ny; ++j)
        for (int64_t i = 0; i < t.nx; ++i) {
          const openvdb::Vec3d w(double(float(i) * t.voxel + float(t.ox) * t.voxel),
                                 double(float(j) * t.voxel + float(t.oy) * t.voxel),
                                 double(float(k) * t.voxel + float(t.oz) * t.voxel));
          const openvdb::Vec3d x = xf->worldToIndex(w);
          const openvdb::Coord c(int(std::floor(x[0] + 0.5)), int(std::floor(x[1] + 0.5)), int(std::floor(x[2] + 0.5)));
          ASSERT_EQ(f.at(i, j, k), acc.getValue(c));
          nonZero += f.at(i, j, k) != 0.0f;
          if (f.at(i, j, k) != 0.0f) arrived.insert(f.at(i, j, k));
        }
    EXPECT_GT(nonZero, 0);
    const size_t untaken = 30 - arrived.size();
    EXPECT_EQ(log.warnings(),
              untaken == 0 ? std::vector<std::string>{}
                           : std::vector<std::string>{"[WARNING][ReadVDB]: the grid \"density\" of /frames/turned.vdb "
                                                      "is sampled through its map: " +
                                                      std::to_string(untaken) +
                                                      " of its 30 values are taken by no field voxel"});
  }
}

TEST_F(VdbGrid, RereadingTheSameGridKeepsTheStorage) {
  const auto grid = gridWithValues(0.5, {{openvdb::Coord(1, 2, 3), 4.0f}, {openvdb::Coord(5, 2, 3), 2.0f}});
  Field f;
  ASSERT_TRUE(dravcore::floatGridToField(*grid, f));
  const float* storage = f.data.data;
  for (float& v : f.data) v = -1.0f;
  ASSERT_TRUE(dravcore::floatGridToField(*grid, f));
  EXPECT_EQ(f.data.data, storage);
  double sum = 0;
  for (float v : f.data) sum += v;
  EXPECT_EQ(sum, 6.0);
}

// A grid whose values the field's own positions (float(index) * voxel in single precision) would put
// a voxel or more from their place on any world axis, on a lattice or sampled through a rotation,
// is refused before anything is allocated, naming the file, the grid and its distance from the
// origin; the field is untouched. Wherever they are placed under a voxel the grid reads, its last
// value at its index: at voxel 1 every index up to 2^24 is exact, and 2^24 + 1 has no float of its
// own.
TEST_F(VdbGrid, AGridBeyondWhereAFieldPlacesValuesIsRefused) {
  const std::string beyond =
      " voxels from the origin, where the rounding of a field's single-precision positions would put a value a "
      "voxel or more from its place (a field places each value within half a voxel plus that rounding)";
  const auto rotatedAt = [](double voxel) {
    auto xf = openvdb::math::Transform::createLinearTransform(voxel);
    xf->postRotate(0.3, openvdb::math::Z_AXIS);
    return xf;
  };
  const auto rotated = rotatedAt(1.0);
  const int far = 1 << 30;
  const struct {
    const char* name;
    openvdb::math::Transform::Ptr xf;
    std::vector<openvdb::Coord> at;
    std::string refusal;  // empty: read, the last value at its index
  } cases[] = {
      {"both ends of 2^31",
       openvdb::math::Transform::createLinearTransform(1.0),
       {openvdb::Coord(-far), openvdb::Coord(far)},
       "1073741824" + beyond},
      {"rotated, 5e7 out", rotated, {openvdb::Coord(0), openvdb::Coord(0, 0, 50000000)}, "50000000" + beyond},
      {"rotated, 5e6 out", rotated, {openvdb::Coord(2, 1, 5000000), openvdb::Coord(0, 0, 5000003)}, ""},
      {"2^24 + 1",
       openvdb::math::Transform::createLinearTransform(1.0),
       {openvdb::Coord(16777200, 0, 0), openvdb::Coord(16777217, 0, 0)},
       "16777217" + beyond},
      {"2^24",
       openvdb::math::Transform::createLinearTransform(1.0),
       {openvdb::Coord(16777200, 0, 0), openvdb::Coord(16777216, 0, 0)},
       ""},
      {"2^22 + 1",
       openvdb::math::Transform::createLinearTransform(1.0),
       {openvdb::Coord(4194300, 0, 0), openvdb::Coord(4194305, 0, 0)},
       ""},
      {"2^22",
       openvdb::math::Transform::createLinearTransform(1.0),
       {openvdb::Coord(-4194300, 0, 0), openvdb::Coord(-4194304, 0, 0)},
       ""},
      {"rotated at 0.3, 1.4e7 out",
       rotatedAt(0.3),
       {openvdb::Coord(0), openvdb::Coord(0, 0, 14000000)},
       "13999999" + beyond},
      {"0.001 stored a rounding small, translated 2e5",
       scaled(openvdb::Vec3d(0.0009999999892897904), {2e5, 0, 0}),
       {openvdb::Coord(0), openvdb::Coord(15)},
       "200000017" + beyond},
      {"0.01 offset half a voxel, 1.344e7 out on z",
       lattice(openvdb::Vec3d(0.01), 0.005),
       {openvdb::Coord(0, 0, 13440000), openvdb::Coord(0, 0, 13440015)},
       "13440015" + beyond},
      {"0.001 translated 2e5, its matrix computed in single precision",
       floatQuarterTurn(0.001, openvdb::Vec3d(2e5, 0, 0)),
       {openvdb::Coord(0), openvdb::Coord(15)},
       "200000015" + beyond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->setTransform(c.xf);
    for (const openvdb::Coord& at : c.at) grid->tree().setValue(at, 1.0f);
    if (!c.refusal.empty()) {
      expectRefusedKeepingTheField(*grid, c.refusal);
      continue;
    }
    Field f;
    if (!readsWhole(*grid, f)) continue;
    const openvdb::Coord last = c.at.back();
    EXPECT_EQ(f.at(last.x() - f.topology.ox, last.y() - f.topology.oy, last.z() - f.topology.oz), 1.0f);
  }
}

// A lattice at the field's voxel size translated by t: grid voxel c arrives in the field voxel n
// whose centre rounds half up to it, n - t / s in [c - 0.5, c + 0.5), decided exactly: at a tie
// (t an exact odd multiple of half a voxel) the field voxel below, and where t / s in double rounds
// onto a half that t is not (3.5 * 0.1 lies above 3.5 voxels of 0.1), the one the exact position
// gives. The expected index, the smallest m = n - c with (2m + 1) s >= 2t, is exact in long double.
TEST_F(VdbGrid, AGridVoxelOnAFieldVoxelBoundaryArrivesByTheExactTieRule) {
  const struct {
    double s, t;
  } cases[] = {{0.1, 0.05}, {0.1, -0.05}, {0.001, 0.0005}, {0.3, 0.15}, {0.1, 3.5 * 0.1}, {0.1, 5.5 * 0.1}};
  for (const auto& c : cases) {
    std::ostringstream trace;
    trace.precision(17);
    trace << "voxel " << c.s << ", translation " << c.t;
    SCOPED_TRACE(trace.str());
    auto xf = openvdb::math::Transform::createLinearTransform(c.s);
    xf->postTranslate(openvdb::Vec3d(c.t, 0.0, 0.0));
    std::vector<std::pair<openvdb::Coord, float>> values;
    for (int i = 0; i < 4; ++i) values.push_back({openvdb::Coord(i, 0, 0), float(i + 1)});
    auto grid = gridWithValues(c.s, values);
    grid->setTransform(xf);
    Field f;
    ASSERT_TRUE(dravcore::floatGridToField(*grid, f));
    int64_t m = static_cast<int64_t>(std::floor(c.t / c.s)) - 2;
    while ((2 * (long double)m + 1) * (long double)c.s < 2 * (long double)c.t) ++m;
    const auto& t = f.topology;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.at(i + m - t.ox, -t.oy, -t.oz), float(i + 1)) << "grid voxel " << i;
  }
}

// A grid whose box is addressable but holds more voxels than the limit: refused before any
// allocation, with its count, and the field is untouched.
TEST_F(VdbGrid, AGridAboveTheVoxelLimitIsRefusedWithItsCount) {
  const auto grid = gridWithValues(1.0, {{openvdb::Coord(0), 1.0f}, {openvdb::Coord(2000), 1.0f}});
  Field f;
  makeField(f, "keep", 1.0f, 0, 0, 0, 4, 4, 4);
  vlxtest::LogCapture log;
  EXPECT_FALSE(dravcore::floatGridToField(*grid, f));
  ASSERT_EQ(log.errors().size(), 1u);
  // -4.1 .. 2004.1 voxels, widened to multiples of 4: 2016 per axis.
  EXPECT_EQ(log.errors()[0], "[ReadVDB]: Grid of 8193540096 voxels exceeds the limit of 1073741824 voxels!");
  EXPECT_EQ(f.topology.nx, 4);
  EXPECT_EQ(f.at(3, 3, 3), voxelId(3, 3, 3));
}

TEST_F(VdbGrid, FilesAreWrittenInOneStepAndGridsFoundByExactName) {
  ScratchDir dir("vdb");
  const std::string path = dir.file("pack.vdb");
  Field a, b;
  makeField(a, "density", 0.5f, -8, 0, 4, 4, 4, 4);
  makeField(b, "temperature", 0.5f, 0, 0, 0, 2, 2, 2);
  dravcore::writeVdbFile(
      path, {dravcore::fieldToFloatGrid(a, text_t("density")), dravcore::fieldToFloatGrid(b, text_t("temperature"))});
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pack.vdb"});

  const auto found = dravcore::readVdbGrid(path, "temperature");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->activeVoxelCount(), 8u);
  EXPECT_THROW(dravcore::readVdbGrid(path, "Temperature"), dravcore::CVdbGridNotFound);
  EXPECT_THROW(dravcore::readVdbGrid(path, ""), dravcore::CVdbGridNotFound);

  // Round trip through the file: the field's voxels come back at their places.
  Field back;
  ASSERT_TRUE(dravcore::floatGridToField(
      *openvdb::gridPtrCast<openvdb::FloatGrid>(dravcore::readVdbGrid(path, "density")), back));
  EXPECT_EQ(back.topology.ox, -16);
  EXPECT_EQ(back.at(8 + 3, 8 + 2, 8 + 1), voxelId(3, 2, 1));

  EXPECT_THROW(dravcore::readVdbGrid(dir.file("missing.vdb"), "density"), openvdb::IoError);
}

TEST_F(VdbGrid, AFailedFileWriteThrowsAndLeavesTheOlderFile) {
  ScratchDir dir("vdb");
  const std::string path = dir.file("density.vdb");
  writeFile(path, "older content");
  Field f;
  makeField(f, "density", 1.0f, 0, 0, 0, 32, 32, 32);
  const openvdb::GridCPtrVec grids{dravcore::fieldToFloatGrid(f, text_t("density"))};
  {
    FileSizeLimit limit(4096);
    try {
      dravcore::writeVdbFile(path, grids);
      ADD_FAILURE() << "a write past the file-size limit succeeded";
    } catch (const openvdb::IoError& e) {
      EXPECT_EQ(std::string(e.what()), "IoError: could not write " + path + " (File too large)");
    }
  }
  EXPECT_EQ(readFile(path), "older content");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"density.vdb"});
  EXPECT_THROW(dravcore::writeVdbFile(dir.file("no/folder/x.vdb"), grids), openvdb::IoError);
}

// A link in the path switched to another folder just before the rename: the file lands in
// the folder the write began in, or, refused there, the write throws and leaves no temporary.
TEST_F(VdbGrid, AFolderSwitchedUnderTheWriteLeavesNoTemporary) {
  Field f;
  makeField(f, "density", 1.0f, 0, 0, 0, 8, 8, 8);
  const openvdb::GridCPtrVec grids{dravcore::fieldToFloatGrid(f, text_t("density"))};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "written");
    vlxtest::SwitchedFolder folders("vdb_switched");
    folders.switchAtNextRename(refused ? "density.vdb" : "");
    if (refused) {
      EXPECT_THROW(dravcore::writeVdbFile(folders.out("density.vdb"), grids), openvdb::IoError);
    } else {
      EXPECT_NO_THROW(dravcore::writeVdbFile(folders.out("density.vdb"), grids));
    }
    EXPECT_EQ(folders.first(), std::vector<std::string>{"density.vdb"});
    EXPECT_TRUE(folders.second().empty());
  }
}

namespace {

// Every value, active state and tile of two grids agree (each compared at the other's values).
template <typename GridT>
bool sameTree(const GridT& a, const GridT& b) {
  if (a.tree().leafCount() != b.tree().leafCount() || a.activeVoxelCount() != b.activeVoxelCount() ||
      !(a.background() == b.background()) || a.transform() != b.transform() || a.metaCount() != b.metaCount())
    return false;
  for (auto it = a.tree().cbeginValueAll(); it; ++it)
    if (!(b.tree().getValue(it.getCoord()) == *it) || b.tree().isValueOn(it.getCoord()) != it.isValueOn()) return false;
  for (auto it = b.tree().cbeginValueAll(); it; ++it)
    if (!(a.tree().getValue(it.getCoord()) == *it)) return false;
  return true;
}

}  // namespace

// A grid's topology is read before its tree: float and Vec3s grids with tiles at every level,
// in every compression, as half floats or not, with statistics or not, come back as OpenVDB
// reads them.
TEST_F(VdbGrid, GridsReadAsOpenVdbReadsThemInEveryStorage) {
  ScratchDir dir("vdb_storage");
  const openvdb::GridPtrVec grids = storageGrids();
  const std::string path = dir.file("storage.vdb");
  for (const vdbStorage_t& storage : allStorages()) {
    SCOPED_TRACE(storage.name());
    writeInStorage(path, grids, storage);
    openvdb::io::File in(path);
    in.open(false);
    const auto d = dravcore::readVdbGrid(path, "density", "[Test]", false);
    const auto v = dravcore::readVdbGrid(path, "velocity", "[Test]", false);
    ASSERT_TRUE(d && v);
    EXPECT_TRUE(sameTree(*openvdb::gridPtrCast<openvdb::FloatGrid>(in.readGrid("density")),
                         *openvdb::gridPtrCast<openvdb::FloatGrid>(d)));
    EXPECT_TRUE(sameTree(*openvdb::gridPtrCast<openvdb::Vec3SGrid>(in.readGrid("velocity")),
                         *openvdb::gridPtrCast<openvdb::Vec3SGrid>(v)));
  }
}
