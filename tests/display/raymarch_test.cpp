// The preview integrator, the incandescence collector and the ray-marcher: the exact march
// cases, the lane-to-cell map, padding, the white frame, freed fields, and the 8-wide frame
// against a one-ray reference of the same maths.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core_system/thread_pool.h"
#include "display/incand_collector.h"
#include "display/raymarcher.h"
#include "mediums/mediums.h"
#include "tests/common/log_capture.h"
#include "tests/common/scratch_dir.h"
#include "tests/mediums/shared_graphs.h"

namespace {

using namespace dravcore;
using namespace dravcore::mediums;
using colour8_t = vec3_t<avxsf>;

// Eight rays from the origin along +x with the given lengths.
rayPacket8_t raysAlongX(const float len[8]) {
  rayPacket8_t r{};
  for (int k = 0; k < 8; ++k) {
    r.dir[0][k] = 1.0f;
    r.marchLength[k] = len[k];
  }
  finishRayPacket(r);
  return r;
}

struct marchResult_t {
  float T[3][8], E[3][8];
};

marchResult_t march(const mdVectorBase_t& absorption, const mdVectorBase_t& emission, const rayPacket8_t& rays,
                    const raymarchSettings_t& s, const mdVectorBase_t* velocity = nullptr) {
  const mdVectorNull_t none;
  CIntegrator_AbsEmiss integrator(&absorption, &emission, velocity ? velocity : &none);
  EXPECT_TRUE(integrator.isValid());
  colour8_t T(avxsf::zero()), E(avxsf::zero());
  integrator.integrate(rays, s, T, E);
  marchResult_t out;
  for (int c = 0; c < 3; ++c) {
    T[c].store(out.T[c]);
    E[c].store(out.E[c]);
  }
  return out;
}

TEST(VolumeIntegrator, SamplesEachDistinctMediumOnceAPoint) {
  // A diamond of 16 levels sampled once per use asks each leaf 2^16 times at every point; the
  // march below visits 4 points, and each of the two roots takes each leaf once at each.
  mdtest::diamond_t d(16);
  const mdVectorNull_t none;
  raymarchSettings_t s;
  s.step = 0.25f;
  s.stepGrowth = 1.0f;
  s.coarseSkip = 0;
  const float len[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  CIntegrator_AbsEmiss integrator(d.b.get(), d.a.get(), &none);
  ASSERT_TRUE(integrator.isValid());
  colour8_t T, E;
  integrator.integrate(raysAlongX(len), s, T, E);
  EXPECT_EQ(d.leafA.sample8.load(), 2 * 4);
  EXPECT_EQ(d.leafB.sample8.load(), 2 * 4);
}

TEST(VolumeIntegrator, ExactMarches) {
  const mdVectorNull_t none;
  raymarchSettings_t s;
  s.step = 0.25f;
  s.stepGrowth = 1.1f;

  // Constant emission over Null absorption: E = c x sum of step x g^k over t_k < length.
  const float len[8] = {3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f};
  const mdVectorConstant_t glow(0.5f, 1.0f, 2.0f);
  marchResult_t r = march(none, glow, raysAlongX(len), s);
  float sum = 0.0f, step = s.step, t = 0.0f;
  while (t < 3.0f) {
    sum += step;
    step *= s.stepGrowth;
    t += step;
  }
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(r.E[0][k], 0.5f * sum);
    EXPECT_FLOAT_EQ(r.E[2][k], 2.0f * sum);
    EXPECT_EQ(r.T[1][k], 1.0f);
  }

  // So strong an absorption that one step makes every ray opaque: T is 0 exactly.
  const mdVectorConstant_t wall(1000.0f, 1000.0f, 1000.0f);
  r = march(wall, glow, raysAlongX(len), s);
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.T[c][k], 0.0f);
  EXPECT_FLOAT_EQ(r.E[0][0], 0.5f * s.step);  // the one sample, weighted by T = 1

  // Length 0 everywhere (all rays missed): nothing is sampled, T = 1 and E = 0.
  const float zero[8] = {};
  r = march(wall, glow, raysAlongX(zero), s);
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(r.T[0][k] == 1.0f && r.E[0][k] == 0.0f);

  // An optical depth per step below the table's spacing (7/8191) still attenuates: 12 steps
  // of 0.25 x 0.003 give e^(-0.009).
  const mdVectorConstant_t faint(0.003f, 0.003f, 0.003f);
  raymarchSettings_t fixed = s;
  fixed.stepGrowth = 1.0f;
  r = march(faint, none, raysAlongX(len), fixed);
  EXPECT_NEAR(r.T[0][0], std::exp(-0.009f), 1e-6f);

  // Lanes of different lengths: a short lane stops accumulating at its own length.
  const float mixed[8] = {1.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f};
  r = march(none, glow, raysAlongX(mixed), s);
  EXPECT_LT(r.E[0][0], r.E[0][1]);
  EXPECT_FLOAT_EQ(r.E[0][1], 0.5f * sum);
}

TEST(VolumeIntegrator, TransmittanceTableAndBlurCount) {
  CExpTable table;
  ASSERT_TRUE(table.build());
  EXPECT_EQ(table.data()[0], 1.0f);
  EXPECT_FLOAT_EQ(table.lookup(-7.0f), std::exp(-7.0f));
  EXPECT_FLOAT_EQ(table.lookup(-100.0f), std::exp(-7.0f));
  EXPECT_EQ(table.lookup(5.0f), 1.0f);
  EXPECT_EQ(table.lookup(std::nanf("")), 1.0f);
  const avxsf x(-7.0f, -1.0f, 0.0f, std::nanf(""), -0.0008f, 3.0f, -50.0f, -0.5f);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(table.lookup8(x)[k], table.lookup(x[k])) << k;

  // Blur density 1/0 over a zero segment is NaN: it counts as 2, as does everything below 2.
  EXPECT_EQ(blurSampleCount(INFINITY, 0.0f), 2.0f);
  EXPECT_EQ(blurSampleCount(1.0f, 0.5f), 2.0f);
  EXPECT_EQ(blurSampleCount(1.0f, 1e9f), 10000.0f);
  EXPECT_EQ(blurSampleCount(4.0f, 1.5f), 6.0f);
}

// Marches that would take more positions than the cap end there and mark the cut once:
// an empty ray (the skip phase), a glowing one (the dense phase) and one long lane beside
// short ones (the tail phase), each at a constant step 0.01 over 10^6 units, past where a
// float distance stops growing by the step. A march within the cap is not marked.
TEST(VolumeIntegrator, LongMarchesStopAtTheSampleCap) {
  const mdVectorNull_t none;
  const mdVectorConstant_t glow(1.0f, 1.0f, 1.0f);
  raymarchSettings_t s;
  s.step = 0.01f;
  s.stepGrowth = 1.0f;
  const float cap = static_cast<float>(kMaxPreviewMarchSamples);
  const float huge[8] = {1e6f, 1e6f, 1e6f, 1e6f, 1e6f, 1e6f, 1e6f, 1e6f};
  const float oneLong[8] = {1.0f, 1.0f, 1.0f, 1e6f, 1.0f, 1.0f, 1.0f, 1.0f};
  const float within[8] = {5000.0f, 5000.0f, 5000.0f, 5000.0f, 5000.0f, 5000.0f, 5000.0f, 5000.0f};
  const struct {
    const char* name;
    const mdVectorBase_t& emission;
    const float* length;
    bool cut;
    int lane;
    float E;  // about the lane's light
  } cases[] = {
      {"empty space: skip phase", none, huge, true, 0, 0.0f},
      {"glow: dense phase", glow, huge, true, 5, 0.01f * cap},
      {"one long lane: tail phase", glow, oneLong, true, 3, 0.01f * cap},
      {"within the cap", glow, within, false, 2, 5000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CIntegrator_AbsEmiss integrator(&none, &c.emission, &none);
    colour8_t T(avxsf::zero()), E(avxsf::zero());
    integrator.integrate(raysAlongX(c.length), s, T, E);
    EXPECT_EQ(integrator.takeMarchCut(), c.cut);
    EXPECT_FALSE(integrator.takeMarchCut());  // taking the mark clears it
    EXPECT_EQ(T.x[c.lane], 1.0f);
    EXPECT_NEAR(E.x[c.lane], c.E, 0.05f * c.E);
  }
}

TEST(VolumeIntegrator, ZeroBlurScaleAveragesTwoSamplesAtThePoint) {
  const mdVectorNull_t none;
  const mdVectorConstant_t glow(1.0f, 1.0f, 1.0f), wind(3.0f, 0.0f, 0.0f);
  const float len[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  raymarchSettings_t s;
  s.blurScale = 0.0f;
  const marchResult_t plain = march(none, glow, raysAlongX(len), s);
  const marchResult_t blurred = march(none, glow, raysAlongX(len), s, &wind);
  EXPECT_FLOAT_EQ(blurred.E[0][3], plain.E[0][3]);
}

TEST(IncandCollector, SumsScatteredAndEmittedLight) {
  const mdVectorNull_t none;
  const mdVectorConstant_t light(2.0f, 2.0f, 2.0f), scatt(0.5f, 0.25f, 0.0f), multi(1.0f, 1.0f, 1.0f),
      emit(0.1f, 0.2f, 0.3f);
  const colour8_t p(avxsf::zero());
  std::unique_ptr<mdVectorBase_t, mediumDeleter_t> all(create<mdIncandCollector>(&light, &scatt, &multi, &emit));
  ASSERT_TRUE(all);
  const colour8_t v = all->sample8(p);
  EXPECT_FLOAT_EQ(v.x[0], 0.5f * 2.0f + 0.5f * 1.0f + 0.1f);
  EXPECT_FLOAT_EQ(v.z[7], 0.3f);
  EXPECT_EQ(all->sample(vec3_t<float>(0.0f)).x, 0.0f);
  EXPECT_EQ(all->kind(), kIncandCollector);
  std::unique_ptr<mdVectorBase_t, mediumDeleter_t> copy(all->clone());
  ASSERT_TRUE(copy);
  EXPECT_FLOAT_EQ(copy->sample8(p).y[0], 0.25f * 3.0f + 0.2f);

  // Null light and Null multiple scattering: the collector is its emission.
  std::unique_ptr<mdVectorBase_t, mediumDeleter_t> bare(create<mdIncandCollector>(&none, &scatt, &none, &emit));
  EXPECT_FLOAT_EQ(bare->sample8(p).y[0], 0.2f);
  EXPECT_FALSE(bare->isZero8(p));
  std::unique_ptr<mdVectorBase_t, mediumDeleter_t> empty(create<mdIncandCollector>(&none, &scatt, &none, &none));
  EXPECT_FALSE(empty->isZero8(p));  // the scattering colour is not zero
}

// ------------------------------------------------------------------ ray-marcher

// Writes, per lane, E = (lane, calls so far, 0) and T = 0.5; counts its calls.
class laneIntegrator_t final : public CVolumeIntegratorBase_AVX {
 public:
  bool valid = true;
  mutable std::atomic<int64_t> calls{0};
  bool isValid() const override { return valid; }
  void integrate(const rayPacket8_t&, const raymarchSettings_t&, colour8_t& T, colour8_t& E) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    T = colour8_t(avxsf(0.5f));
    E = {avxsf(0, 1, 2, 3, 4, 5, 6, 7), avxsf::zero(), avxsf::zero()};
  }
  bbox_t<float> bounds() const override { return {{-1e6f, -1e6f, -1e6f}, {1e6f, 1e6f, 1e6f}}; }
  void prepare() override {}
};

camera_t cameraOf(int32_t w, int32_t h) {
  camera_t c;
  c.width = w;
  c.height = h;
  return c;
}

TEST(Raymarcher, PaddingAndTheWhiteFrame) {
  CRaymarcher rm;
  struct {
    int32_t w, h;
    int64_t pw, ph;
  } const cases[] = {{1, 1, 32, 32}, {33, 20, 64, 32}, {640, 480, 640, 480}, {0, -5, 32, 32}, {65, 97, 96, 128}};
  for (const auto& c : cases) {
    ASSERT_TRUE(rm.render(cameraOf(c.w, c.h)));
    EXPECT_EQ(rm.paddedWidth, c.pw);
    EXPECT_EQ(rm.paddedHeight, c.ph);
    ASSERT_EQ(rm.rgb.size, c.pw * c.ph);
    for (int64_t i = 0; i < rm.rgb.size; ++i)
      ASSERT_TRUE(rm.rgb[i] == vec3_t<float>(1.0f) && rm.rgba[i].a == 1.0f && rm.rgba[i].r == 1.0f);
  }
  EXPECT_EQ(rm.framesRendered, 0u);

  // An invalid integrator (a field gone) renders the white frame without sampling.
  auto* stub = new laneIntegrator_t;
  stub->valid = false;
  rm.setIntegrator(nullptr);
  rm.integrator = stub;
  ASSERT_TRUE(rm.render(cameraOf(40, 40)));
  EXPECT_EQ(stub->calls.load(), 0);
  EXPECT_TRUE(rm.rgb[5] == vec3_t<float>(1.0f));
  rm.integrator = nullptr;
  delete stub;
}

TEST(Raymarcher, LaneToCellMapAtEveryLevel) {
  laneIntegrator_t stub;
  for (int level = 0; level <= 4; ++level) {
    CRaymarcher rm;
    rm.integrator = &stub;
    rm.settings.level = level;  // 4 is clamped to 3
    rm.settings.background = {0.2f, 0.4f, 0.6f};
    stub.calls = 0;
    ASSERT_TRUE(rm.render(cameraOf(70, 40)));  // 96 x 64 padded
    const int64_t n = int64_t(1) << (level > 3 ? 3 : level);
    EXPECT_EQ(stub.calls.load(), 96 * 64 / (8 * n * n)) << level;
    for (int64_t y = 0; y < rm.paddedHeight; ++y)
      for (int64_t x = 0; x < rm.paddedWidth; ++x) {
        // Blocks of 4n x 2n inside 32 x 32 tiles: lane 7 lower left, 4 lower right, 3 upper left.
        const int64_t j = (x % (4 * n)) / n, i = (y % (2 * n)) / n;
        const float lane = static_cast<float>((i == 0 ? 4 : 0) + (3 - j));
        const rgba_t& p = rm.rgba[y * rm.paddedWidth + x];
        ASSERT_EQ(p.r, lane) << "level " << level << " at " << x << "," << y;
        ASSERT_EQ(p.a, 0.5f);
        ASSERT_FLOAT_EQ(rm.rgb[y * rm.paddedWidth + x].x, 0.2f * 0.5f + lane);
        ASSERT_FLOAT_EQ(rm.rgb[y * rm.paddedWidth + x].y, 0.4f * 0.5f);
      }
    rm.integrator = nullptr;
  }
}

TEST(Raymarcher, GammaAppliesToEmittedLightOnly) {
  laneIntegrator_t stub;
  CRaymarcher rm;
  rm.integrator = &stub;
  rm.settings.gamma = 2.0f;
  ASSERT_TRUE(rm.render(cameraOf(32, 32)));
  // Pixel (3, 0) is lane 4: E = 4 becomes 2; the background term stays 0.6 x 0.5.
  EXPECT_FLOAT_EQ(rm.rgba[3].r, 2.0f);
  EXPECT_FLOAT_EQ(rm.rgb[3].x, 0.3f + 2.0f);
  EXPECT_FLOAT_EQ(rm.rgb[3].y, 0.3f);
  rm.integrator = nullptr;
}

// A 16^3 field of voxel 0.25 centred on the origin, every value positive.
std::shared_ptr<fieldGrid_t> smoothField() {
  auto f = std::make_shared<fieldGrid_t>();
  f->resize(0.25f, -8, -8, -8, 16, 16, 16, 2);
  for (int64_t k = 0; k < 16; ++k)
    for (int64_t j = 0; j < 16; ++j)
      for (int64_t i = 0; i < 16; ++i) f->at(i, j, k) = 0.05f + 0.02f * static_cast<float>((i * 7 + j * 3 + k) % 11);
  return f;
}

// One ray of the ray-marcher's maths, with the single-point samplers.
struct reference_t {
  const mdVectorBase_t& absorption;
  const mdVectorBase_t& emission;
  const CExpTable& table;

  vec3_t<float> ray(const camera_t& cam, const raymarchSettings_t& s, float px, float py, float& alpha) const {
    const float W = float(cam.width), H = float(cam.height), aspect = W / H;
    const float tanHalf = std::tan(static_cast<float>(cam.fov * 0.5 * M_PI / 180.0));
    double o[3];
    cam.imagePlaneOrigin(o);
    const vec3_t<float> eye(float(cam.eye.x), float(cam.eye.y), float(cam.eye.z));
    const auto norm = [](vec3_t<float> v) { return v / length(v); };
    const vec3_t<float> f = norm(eye - vec3_t<float>(float(o[0]), float(o[1]), float(o[2])));
    const vec3_t<float> r = norm(cross(f, vec3_t<float>(float(cam.up.x), float(cam.up.y), float(cam.up.z))));
    const vec3_t<float> d = cross(f, r);
    const float sx = (2.0f * px / W - 1.0f) * (tanHalf / aspect) * aspect;
    const float sy = (1.0f - 2.0f * py / H) * (tanHalf / aspect);
    const vec3_t<float> dir = norm(r * sx + d * sy + f);
    // Slab test against the field's box.
    const bbox_t<float> box = absorption.bounds();
    float tn = 0.0f, tf = 1e30f;
    for (int a = 0; a < 3; ++a) {
      const float inv = 1.0f / dir[a];
      float t0 = (box.min[a] - eye[a]) * inv, t1 = (box.max[a] - eye[a]) * inv;
      if (t0 > t1) std::swap(t0, t1);
      tn = std::max(tn, t0);
      tf = std::min(tf, t1);
    }
    vec3_t<float> T(1.0f), L(0.0f);
    if (tn < tf) {
      const vec3_t<float> org = eye + dir * (tn + 0.3f * s.step);
      float t = 0.0f, step = s.step;
      while (t < tf - tn) {
        const vec3_t<float> p = org + dir * t;
        const vec3_t<float> a = absorption.sample(p), e = emission.sample(p);
        for (int c = 0; c < 3; ++c) {
          L[c] = L[c] + e[c] * T[c] * step;
          T[c] = T[c] * table.lookup(-step * a[c]);
        }
        step *= s.stepGrowth;
        t += step;
      }
    }
    alpha = (3.0f - (T.x + T.y + T.z)) / 3.0f;
    return s.background * T + L;
  }
};

TEST(Raymarcher, MatchesTheOneRayReference) {
  auto field = smoothField();
  const md1FieldtoRGB_t absorption(field, {0.8f, 1.0f, 1.2f});
  const md1FieldtoRGB_t emission(field, {1.5f, 0.7f, 0.2f});
  const mdVectorNull_t none;
  CRaymarcher rm;
  rm.setIntegrator(createIntegrator(&absorption, &emission, &none));
  rm.settings.step = 0.05f;
  camera_t cam = cameraOf(72, 40);
  cam.eye = {1.0f, 2.0f, 6.0f};
  cam.target = {0.0, 0.0, 0.0};
  cam.fov = 40.0;
  ASSERT_TRUE(rm.render(cam));
  EXPECT_EQ(rm.framesRendered, 1u);

  CExpTable table;
  ASSERT_TRUE(table.build());
  const reference_t ref{absorption, emission, table};
  int hits = 0;
  for (int64_t y = 0; y < 40; ++y)
    for (int64_t x = 0; x < 72; ++x) {
      float alpha;
      const vec3_t<float> want = ref.ray(cam, rm.settings, float(x) + 0.5f, float(y) + 0.5f, alpha);
      const vec3_t<float>& got = rm.rgb[y * rm.paddedWidth + x];
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 2e-4f * (1.0f + want[c])) << x << "," << y;
      ASSERT_NEAR(rm.rgba[y * rm.paddedWidth + x].a, alpha, 2e-4f);
      hits += alpha > 0.0f;
    }
  EXPECT_GT(hits, 200);  // the volume fills a good part of the view
  // Emission above the view centre lights rows above the middle (row 0 is the bottom).
  EXPECT_GT(rm.rgba[35 * rm.paddedWidth + 36].a, 0.0f);
}

TEST(Raymarcher, AFreedFieldIsNeverSampled) {
  auto field = smoothField();
  const md1FieldtoRGB_t medium(field, {1.0f, 1.0f, 1.0f});
  const mdVectorNull_t none;
  CRaymarcher rm;
  rm.setIntegrator(createIntegrator(&medium, &medium, &none));
  camera_t cam = cameraOf(64, 64);
  cam.eye = {0.0, 0.0, 5.0};
  cam.target = {0.0, 0.0, 0.0};
  ASSERT_TRUE(rm.render(cam));
  EXPECT_LT(rm.rgba[32 * 64 + 32].a, 1.0f);
  EXPECT_GT(rm.rgba[32 * 64 + 32].a, 0.0f);
  field.reset();                // the clone inside the integrator holds a weak reference only
  ASSERT_TRUE(rm.render(cam));  // under AddressSanitizer: no read of the freed voxels
  EXPECT_EQ(rm.rgba[32 * 64 + 32].a, 1.0f);
  EXPECT_EQ(rm.framesRendered, 1u);
}

// Every pool thread takes tiles: two frames of the same view are identical (and, under
// ThreadSanitizer, race-free).
TEST(Raymarcher, AFrameOnAllThreadsIsRepeatable) {
  auto field = smoothField();
  const md1FieldtoRGB_t absorption(field, {2.0f, 2.0f, 2.0f});
  const md1FieldtoRGB_t emission(field, {1.0f, 0.5f, 0.25f});
  const mdVectorNull_t none;
  camera_t cam = cameraOf(200, 150);
  cam.eye = {0.5, 1.0, 4.0};
  cam.target = {0.0, 0.0, 0.0};
  std::vector<vec3_t<float>> images[2];
  for (auto& image : images) {
    CRaymarcher rm;
    rm.setIntegrator(createIntegrator(&absorption, &emission, &none));
    ASSERT_TRUE(rm.render(cam));
    image.assign(rm.rgb.data, rm.rgb.data + rm.rgb.size);
  }
  EXPECT_TRUE(images[0] == images[1]);
}

// A box a million units across at a constant step 0.01, and a unit box a million units
// away: both frames end. The huge box's rays are cut at the sample cap, with one warning
// per frame, and its picture is written; the far box needs no cut.
TEST(Raymarcher, HugeAndFarBoxesEndWithOneWarningPerFrame) {
  const char* warning = "A ray needs more than 1048576 samples at its step; its march is cut there!";
  const vlxtest::ScratchDir dir("raymarch_cap");
  const struct {
    const char* name;
    float size, distance;
    double fov;
    bool cut;
  } cases[] = {{"huge box", 1e6f, 0.0f, 30.0, true}, {"small box far away", 1.0f, 1e6f, 1e-4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = std::make_shared<fieldGrid_t>();
    const float v = c.size / 3.0f;
    field->resize(v, 0, 0, 0, 4, 4, 4, 2);
    for (int64_t i = 0; i < field->topology.count; ++i) field->data[i] = 1.0f;
    const md1FieldtoRGB_t emission(field, {1e-6f, 1e-6f, 1e-6f});
    const mdVectorNull_t none;
    CRaymarcher rm;
    rm.setIntegrator(createIntegrator(&none, &emission, &none));
    rm.settings.step = 0.01f;
    rm.settings.stepGrowth = 1.0f;
    rm.settings.level = 3;  // 16 rays: two marches per frame
    camera_t cam = cameraOf(32, 32);
    cam.eye = {0.5 * c.size, 0.5 * c.size, 0.5 * c.size + 2.0 * c.size + c.distance};
    cam.target = {0.5 * c.size, 0.5 * c.size, 0.5 * c.size};
    cam.fov = c.fov;
    vlxtest::LogCapture log;
    for (int frame = 1; frame <= 2; ++frame) {
      ASSERT_TRUE(rm.render(cam));
      EXPECT_EQ(vlxtest::LogCapture::count(warning), c.cut ? frame : 0);
    }
    EXPECT_GT(rm.rgba[16 * rm.paddedWidth + 16].r, 0.0f);  // the box is in the picture
    ASSERT_TRUE(saveImage(rm, text_t(dir.str().c_str()), text_t(c.cut ? "huge" : "far"), 1, kPictureTGA));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"far.tga", "huge.tga"}));
}

}  // namespace
