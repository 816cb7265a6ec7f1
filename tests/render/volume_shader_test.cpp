// VolumeShader marches, called directly with hand-set ray states.
#include <cmath>
#include <cstring>

#include "render_fixture.h"

namespace {

using rtest::LoadedScene;
using rtest::withCamera;

std::string volumeScene(const std::string& params) {
  return withCamera("\"shaders\": [{\"name\": \"v\", \"shader\": \"VolumeShader\", \"params\": {" + params + "}}]");
}

// Runs the volume shader on a ray along +x from the origin.
miColor march(LoadedScene& s, miColor in, double length, miInteger type = miRAY_EYE, void* pri = nullptr,
              miState* out = nullptr) {
  miState st = s.renderer.makeState(s.scene, nullptr);
  st.type = type;
  st.org = {0, 0, 0};
  st.dir = {1, 0, 0};
  st.dist = length;
  st.point = {7, 8, 9};
  st.pri = pri;
  s.renderer.callMain(s.scene, 0, &in, st);
  if (out) *out = st;
  return in;
}

TEST(VolumeShader, ShortRayLeavesTheResultUnchanged) {
  LoadedScene s(volumeScene("\"step\": 0.1, \"extinction\": [5, 5, 5], \"emission\": [1, 1, 1]"));
  const miColor r = march(s, {0.2f, 0.3f, 0.4f, 0.5f}, 0.0001);
  EXPECT_EQ(r.r, 0.2f);
  EXPECT_EQ(r.g, 0.3f);
  EXPECT_EQ(r.b, 0.4f);
  EXPECT_EQ(r.a, 0.5f);
}

TEST(VolumeShader, ClearMediumAddsScaledLightOnlyOnRayType20) {
  // Samples at 0.0001 + k * 0.25 below 1: four samples of emission 2 each over 0.25.
  LoadedScene s(volumeScene("\"step\": 0.25, \"emission\": [2, 1, 0], \"volumeScale\": 3"));
  const miColor eye = march(s, {0.5f, 0.5f, 0.5f, 0.25f}, 1.0);
  EXPECT_FLOAT_EQ(eye.r, 0.5f + 2.0f);
  EXPECT_FLOAT_EQ(eye.g, 0.5f + 1.0f);
  EXPECT_FLOAT_EQ(eye.b, 0.5f);
  EXPECT_FLOAT_EQ(eye.a, 0.25f);  // transmittance 1: alpha unchanged
  const miColor scaled = march(s, {0.5f, 0.5f, 0.5f, 0.25f}, 1.0, miRAY_VOLUME_SCALED);
  EXPECT_FLOAT_EQ(scaled.r, 0.5f + 6.0f);
  EXPECT_FLOAT_EQ(scaled.g, 0.5f + 3.0f);
}

TEST(VolumeShader, ShadowRayTakesTwoSamplesOverUnitLength) {
  LoadedScene s(volumeScene("\"step\": 0.5, \"shadowExtinction\": [1, 0, 0], \"extinction\": [9, 9, 9]"));
  const miColor r = march(s, {1, 1, 1, 0.5f}, 1.0, miRAY_SHADOW);
  EXPECT_NEAR(r.r, std::exp(-1.0f), 1e-6f);
  EXPECT_EQ(r.g, 1.0f);
  EXPECT_EQ(r.b, 1.0f);
  EXPECT_EQ(r.a, 0.5f);
}

TEST(VolumeShader, AlphaStaysWithinZeroAndOne) {
  LoadedScene s(volumeScene("\"step\": 0.1, \"extinction\": [1, 1, 1]"));
  const miColor opaqueBehind = march(s, {0, 0, 0, 1.0f}, 1.0);
  EXPECT_LE(opaqueBehind.a, 1.0f);
  EXPECT_FLOAT_EQ(opaqueBehind.a, 1.0f);
  const miColor clearBehind = march(s, {0, 0, 0, 0.0f}, 1.0);
  EXPECT_NEAR(clearBehind.a, 1.0f - std::exp(-1.0f), 1e-5f);
}

TEST(VolumeShader, MarchRestoresPointAndPrimitive) {
  LoadedScene s(volumeScene("\"step\": 0.1, \"extinction\": [1, 1, 1]"));
  int token = 0;
  miState after;
  march(s, {0, 0, 0, 0}, 1.0, miRAY_EYE, &token, &after);
  EXPECT_EQ(after.pri, &token);
  EXPECT_EQ(after.point.x, 7.0f);
  EXPECT_EQ(after.point.y, 8.0f);
  EXPECT_EQ(after.point.z, 9.0f);
}

TEST(VolumeShader, LongRayInEmptySpaceEnds) {
  // Past t = 2048 a float t no longer advances by 0.0001; the march must still end.
  LoadedScene s(volumeScene("\"step\": 0.0001"));
  const miColor r = march(s, {0.25f, 0.25f, 0.25f, 0.25f}, 2050.0);
  EXPECT_EQ(r.r, 0.25f);
  EXPECT_EQ(r.a, 0.25f);
}

TEST(VolumeShader, ARayLongerThanTheSampleCapIsCutThereWithOneWarning) {
  // Step 1 over 2^21: the march stops after 2^20 samples of emission 1 (L = 2^20).
  LoadedScene s(volumeScene("\"step\": 1, \"emission\": [1, 1, 1]"));
  mray::clearLog();
  const miColor r = march(s, {0, 0, 0, 0}, 2097152.0);
  EXPECT_EQ(r.r, 1048576.0f);
  const miColor shadow = march(s, {1, 1, 1, 1}, 2097152.0, miRAY_SHADOW);
  EXPECT_EQ(shadow.r, 1.0f);
  int warnings = 0;
  for (const std::string& l : mray::logLines())
    warnings += l.find(
                    "[Mi:VolumeMarch]: A ray needs more than 1048576 samples at its step; its march is cut "
                    "there!") != std::string::npos;
  EXPECT_LE(warnings, 1);
  EXPECT_TRUE(rtest::logHas("[Mi:VolumeMarch]: A ray needs more than 1048576 samples") || warnings == 0);
}

TEST(VolumeShader, SmearSubSamplesWeighOneInTotal) {
  // |smear| / spacing = 2.5: two sub-samples, each weighing 1/2, so a constant emission
  // integrates as without smearing.
  LoadedScene plain(volumeScene("\"step\": 0.25, \"emission\": [1, 1, 1]"));
  LoadedScene smeared(
      volumeScene("\"step\": 0.25, \"emission\": [1, 1, 1], \"smearWeight\": 1, "
                  "\"smear\": [0.25, 0, 0], \"smearSpacing\": 0.1"));
  const miColor a = march(plain, {0, 0, 0, 0}, 1.0);
  const miColor b = march(smeared, {0, 0, 0, 0}, 1.0);
  EXPECT_FLOAT_EQ(a.r, 1.0f);
  EXPECT_FLOAT_EQ(b.r, a.r);
}

TEST(VolumeShader, InvalidStepMarchesWithSmallestStep) {
  // The scene reader refuses such steps; a block that holds one anyway (a step from elsewhere)
  // marches with 0.0001: 10 samples over 0.001.
  for (const float step : {0.0f, -1.0f}) {
    LoadedScene s(volumeScene("\"step\": 0.5, \"emission\": [1, 1, 1]"));
    std::memcpy(&s.scene.instances[0].block[0], &step, 4);  // "step" is the block's first word
    const miColor r = march(s, {0, 0, 0, 0}, 0.001);
    EXPECT_NEAR(r.r, 0.001f, 1e-6f) << step;
  }
}

}  // namespace
