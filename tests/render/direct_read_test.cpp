// The VolumeShader's direct reads of its own grid and field shaders (when the renderer
// names the bound instance) give the image that the calls through the renderer give.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core_system/binary_file.h"
#include "core_system/paths.h"
#include "math/field_file.h"
#include "render_fixture.h"
#include "tests/common/vdb_fixture.h"

namespace {

using rtest::LoadedScene;

// A soft ball with a uniform core (its inner leaves hold one value), holes of -0 and a
// far active tile, on a scale-and-translate map.
void writeBall(const std::string& file) {
  vlxtest::vdbFloatGrid_t g;
  g.name = "density";
  g.voxelSize = 1.0 / 20;
  g.translate = {0.013, -0.021, 0.007};
  g.lo = {-20, -20, -20};
  g.hi = {20, 20, 20};
  g.voxel = [](int i, int j, int k) -> std::optional<float> {
    const double r = std::sqrt(double(i * i + j * j + k * k)) / 20.0;
    const double d = std::min(1.0, (0.9 - r) / 0.3);
    if (d <= 0.0) return std::nullopt;
    return (i + j) % 7 == 0 ? -0.0f : static_cast<float>(d);
  };
  g.tiles = {{1, {128, 0, 0}, 0.5f}};
  vlxtest::writeVdbFloatGrids(rtest::scratchDir() + file, {g});
}

void writeField(const std::string& file) {
  dravcore::CDataField3D<float> f;
  ASSERT_TRUE(f.resize(0.1f, -10, -10, -10, 20, 20, 20, 2));
  for (int64_t k = 0; k < 20; ++k)
    for (int64_t j = 0; j < 20; ++j)
      for (int64_t i = 0; i < 20; ++i) f.at(i, j, k) = 0.5f + 0.5f * std::sin(0.4f * i + 0.3f * j - 0.2f * k);
  dravcore::CBinaryFile bf;
  dravcore::text_t path;
  path.assign((rtest::scratchDir() + file).c_str());
  ASSERT_TRUE(dravcore::writeFieldFile(bf, f, path));
}

std::string scene(const std::string& volumeParams, const std::string& extra,
                  const std::string& box = "\"min\": [-1, -1, -1], \"max\": [1, 1, 1]",
                  const std::string& lightDirection = "[-0.5, -0.7, -0.4]") {
  const std::string dir = rtest::scratchDir();
  return "{\"image\": {\"width\": 40, \"height\": 30, \"samples\": 2, \"background\": [0.1, 0.2, 0.3, 0.4]}, " + extra +
         "\"camera\": {\"position\": [0.2, 0.5, 3], \"lookAt\": [0, 0, 0], \"fov\": 45}, \"shaders\": ["
         "{\"name\": \"ball\", \"shader\": \"ReadVDBGridScalar\", \"params\": {\"folder\": \"" +
         dir +
         "\", \"file\": \"direct_ball\", \"grid\": \"density\"}},"
         "{\"name\": \"field\", \"shader\": \"ReadFieldScalar\", \"params\": {\"folder\": \"" +
         dir +
         "\", \"file\": \"direct_field\"}},"
         "{\"name\": \"none\", \"shader\": \"ReadVDBGridScalar\", \"params\": {\"folder\": \"" +
         dir +
         "\", \"file\": \"direct_ball\", \"grid\": \"nothere\"}},"
         "{\"name\": \"v\", \"shader\": \"VolumeShader\", \"params\": {\"step\": 0.04, " +
         volumeParams +
         "}}], "
         "\"objects\": [{" +
         box +
         ", \"translate\": [0.1, 0, -0.1], \"scale\": 0.9, "
         "\"volume\": \"v\"}], "
         "\"lights\": [{\"type\": \"directional\", \"direction\": " +
         lightDirection +
         "}, "
         "{\"type\": \"point\", \"position\": [1, 2, 1.5], \"color\": [0.5, 0.6, 1], \"intensity\": 3}]}";
}

std::vector<float> render(const std::string& json, bool direct) {
  mray::setAnswerParamSource(direct);
  testing::internal::CaptureStderr();  // the instance without a grid reports its failed init
  std::vector<float> rgba;
  {
    LoadedScene s(json);
    s.renderer.render(s.scene, rgba, 4);
  }
  testing::internal::GetCapturedStderr();
  mray::setAnswerParamSource(true);
  return rgba;
}

// The two images are equal bit for bit, and the medium covers a good part of them.
void expectSameImage(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  size_t covered = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0)
        << "pixel " << i / 4 << " channel " << i % 4 << ": " << a[i] << " vs " << b[i];
    covered += i % 4 == 3 && a[i] > 0.6f;
  }
  EXPECT_GT(covered, 100u) << "the medium shows";
}

TEST(DirectReads, GiveTheImageOfCallsThroughTheRenderer) {
  writeBall("direct_ball.vdb");
  writeField("direct_field.vlx1");
  const struct {
    const char* name;
    std::string params;
    std::string extra;
  } cases[] = {
      {"grey grid medium",
       "\"extinctionWeight\": 12, \"extinction\": {\"bind\": \"ball\"}, \"shadowWeight\": 12, "
       "\"shadowExtinction\": {\"bind\": \"ball\"}, \"scatteringWeight\": 2, \"scattering\": {\"bind\": \"ball\"}, "
       "\"phaseG\": 0.3",
       ""},
      {"grid weights of coloured media, bound emission, eye rays of type 20",
       "\"extinctionWeight\": {\"bind\": \"ball\"}, \"extinction\": [1, 2, 3], \"shadowWeight\": {\"bind\": \"ball\"}, "
       "\"shadowExtinction\": [2, 1, 0.5], \"scatteringWeight\": {\"bind\": \"field\"}, "
       "\"scattering\": [0.5, 0.7, 0.9], "
       "\"emissionWeight\": 0.4, \"emission\": {\"bind\": \"ball\"}, \"scatteredWeight\": 0.2, "
       "\"scattered\": [0.1, 0, 0.05], \"volumeScale\": 0.5",
       "\"rayType\": 20, "},
      {"field and grid together, a reader without data",
       "\"extinctionWeight\": 3, \"extinction\": {\"bind\": \"field\"}, \"shadowWeight\": {\"bind\": \"field\"}, "
       "\"shadowExtinction\": {\"bind\": \"ball\"}, \"scattering\": {\"bind\": \"ball\"}, "
       "\"emission\": {\"bind\": \"none\"}, \"scatteredWeight\": {\"bind\": \"none\"}, \"scattered\": [1, 1, 1]",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = scene(c.params, c.extra);
    expectSameImage(render(json, true), render(json, false));
  }
}

TEST(DirectReads, GridMediaMarchOnlyWhereTheirGridsAreNotZero) {
  // Read directly, a medium of grids marches only near the grid; read through the renderer
  // it takes every sample. The camera lies inside every box, so the eye rays of both start
  // from it on one lattice, as do the shadow rays from each sample. Along an oblique light
  // the shadow direction is rounded differently in boxes of other sizes, so the huge box
  // (whose full march would be cut at the sample cap on every ray, and take minutes) is
  // lit straight down, where that rounding is exact.
  writeBall("direct_ball.vdb");
  const std::string huge = "\"min\": [-1e30, -1e30, -1e30], \"max\": [1e30, 1e30, 1e30]";
  const std::string tight = "\"min\": [-10, -10, -10], \"max\": [10, 10, 10]";
  const struct {
    const char* box;
    std::string clippedBox, light;
  } views[] = {{"huge box", huge, "[0, -1, 0]"}, {"tight box", tight, "[-0.5, -0.7, -0.4]"}};
  const struct {
    const char* name;
    std::string params;
  } cases[] = {
      {"grey grid medium, lit",
       "\"extinctionWeight\": 12, \"extinction\": {\"bind\": \"ball\"}, \"shadowWeight\": 12, "
       "\"shadowExtinction\": {\"bind\": \"ball\"}, \"scatteringWeight\": 2, \"scattering\": {\"bind\": \"ball\"}, "
       "\"phaseG\": 0.3"},
      {"coloured media weighted by the grid, emission, a reader without data",
       "\"extinctionWeight\": {\"bind\": \"ball\"}, \"extinction\": [1, 2, 3], "
       "\"shadowWeight\": {\"bind\": \"ball\"}, \"shadowExtinction\": [2, 1, 0.5], "
       "\"scatteringWeight\": {\"bind\": \"none\"}, \"scattering\": [0.5, 0.7, 0.9], "
       "\"emissionWeight\": 0.4, \"emission\": {\"bind\": \"ball\"}, \"scatteredWeight\": {\"bind\": \"ball\"}, "
       "\"scattered\": [0.1, 0, 0.05]"},
  };
  for (const auto& v : views)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v.box) + ": " + c.name);
      mray::clearLog();
      const std::vector<float> clipped = render(scene(c.params, "", v.clippedBox, v.light), true);
      EXPECT_FALSE(rtest::logHas("[Mi:VolumeMarch]: A ray needs more than"));
      const std::vector<float> full = render(scene(c.params, "", tight, v.light), false);
      expectSameImage(clipped, full);
    }
}

}  // namespace
