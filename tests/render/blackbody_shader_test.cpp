// The Blackbody shader: the input mapped onto 10000 one-kelvin entries, its index edges, the
// clamp, and an alpha it never touches.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "mediums/blackbody.h"
#include "render_fixture.h"

namespace {

using rtest::LoadedScene;

// Renders nothing: it loads a scene whose only shader is the Blackbody instance "b" and calls its
// main directly. The result starts at -1 in every colour channel and 0.25 in alpha, so a channel
// the shader never writes shows up as -1.
miColor shade(const std::string& params) {
  LoadedScene s(
      rtest::withCamera("\"shaders\": [{\"name\": \"b\", \"shader\": \"Blackbody\", \"params\": {" + params + "}}]"));
  miState st = s.renderer.makeState(s.scene, nullptr);
  miColor result{-1.0f, -1.0f, -1.0f, 0.25f};
  s.renderer.callMain(s.scene, s.index("b"), &result, st);
  return result;
}

// Builds the expected colour for temperature T straight from blackbodyRGB. Alpha is 0.25 to match
// what shade leaves untouched.
miColor kelvin(double T, bool clamp = false, float maxColour = FLT_MAX) {
  const dravcore::vec3_t<float> c =
      dravcore::mediums::blackbodyRGB(float(T), 0.0, 1.0, clamp, dravcore::vec3_t<float>(maxColour));
  return {c.x, c.y, c.z, 0.25f};
}

// Compares bit-exact floats, so the shader must reach the reference colour through the same
// arithmetic.
void expectColour(const miColor& got, const miColor& want, const std::string& label) {
  EXPECT_EQ(got.r, want.r) << label;
  EXPECT_EQ(got.g, want.g) << label;
  EXPECT_EQ(got.b, want.b) << label;
  EXPECT_EQ(got.a, 0.25f) << label;  // alpha as the caller left it
}

}  // namespace

// Each case pairs an input with the table entry it must hit. For example, 2500 is half of
// 1000..4000, which gives entry 5000. Inputs outside the range clamp to 0 or 9999.
TEST(BlackbodyShader, IndexEdges) {
  const struct {
    std::string params;
    double T;
  } cases[] = {
      {"\"input\": 0, \"low\": 0, \"high\": 1", 0},
      {"\"input\": 1, \"low\": 0, \"high\": 1", 9999},
      {"\"input\": 0.5, \"low\": 0, \"high\": 1", 5000},
      {"\"input\": -3, \"low\": 0, \"high\": 1", 0},
      {"\"input\": 7, \"low\": 0, \"high\": 1", 9999},
      {"\"input\": 2, \"low\": 1, \"high\": 1", 9999},
      {"\"input\": 1, \"low\": 1, \"high\": 1", 0},
      {"\"input\": 0, \"low\": 1, \"high\": 1", 0},
      {"\"input\": 2500, \"low\": 1000, \"high\": 4000", 5000},
  };
  // gamma 1 and blend 0 are added to every case so the output equals the raw blackbodyRGB value.
  for (const auto& c : cases) expectColour(shade(c.params + ", \"gamma\": 1, \"blend\": 0"), kelvin(c.T), c.params);
}

TEST(BlackbodyShader, ClampLimitsEveryChannelOnlyWhenSet) {
  const std::string base = "\"input\": 0.65, \"low\": 0, \"high\": 1, \"gamma\": 1, \"blend\": 1, ";
  // With clamp set, maxColor 0.5 bounds all three channels.
  const miColor clamped = shade(base + "\"clamp\": true, \"maxColor\": [0.5, 0.5, 0.5, 1]");
  EXPECT_LE(clamped.r, 0.5f);
  EXPECT_LE(clamped.g, 0.5f);
  EXPECT_LE(clamped.b, 0.5f);
  // The same maxColor without clamp leaves red above 0.5.
  const miColor free = shade(base + "\"clamp\": false, \"maxColor\": [0.5, 0.5, 0.5, 1]");
  EXPECT_GT(free.r, 0.5f);
}
