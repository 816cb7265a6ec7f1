// Whole renders through the stand-in: scene checking, bindings, lights, many threads.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "render_fixture.h"
#include "tests/common/vdb_fixture.h"

namespace {

using rtest::LoadedScene;

TEST(SceneReading, MistakesAreRefusedNamingThePlace) {
  const struct {
    const char* json;
    const char* place;
  } cases[] = {
      {"{\"shaders\": []}", "a camera is required"},
      {"{\"camera\": {\"position\": [0,0,1], \"lookAt\": [0,0,1]}}", "camera.lookAt"},
      {"{\"camera\": {\"lookAt\": [1,2]}}", "camera.lookAt"},
      {"{\"camera\": {}, \"shaders\": [{\"name\": \"a\", \"shader\": \"Nope\"}]}", "shaders[0].shader"},
      {"{\"camera\": {}, \"shaders\": [{\"name\": \"a\", \"shader\": \"VolumeShader\", \"params\": {\"stp\": 1}}]}",
       "params.stp"},
      {"{\"camera\": {}, \"shaders\": [{\"name\": \"a\", \"shader\": \"VolumeShader\", \"params\": "
       "{\"extinction\": [1, 2]}}]}",
       "params.extinction"},
      {"{\"camera\": {}, \"shaders\": [{\"name\": \"a\", \"shader\": \"VolumeShader\", \"params\": "
       "{\"extinction\": {\"bind\": \"b\"}}}]}",
       "params.extinction.bind"},
      {"{\"camera\": {}, \"shaders\": [{\"name\": \"a\", \"shader\": \"ReadVDBGridScalar\", \"params\": "
       "{\"frame\": {\"bind\": \"b\"}}}, {\"name\": \"b\", \"shader\": \"ReadVDBGridScalar\", \"params\": "
       "{\"frame\": {\"bind\": \"a\"}}}]}",
       "cycle"},
      {"{\"camera\": {}, \"objects\": [{\"min\": [0,0,0], \"max\": [1,1,1], \"volume\": \"x\"}]}", "objects[0].volume"},
      {"{\"camera\": {}, \"objects\": [{\"min\": [0,0,0], \"max\": [1,0,1], \"volume\": \"x\"}]}", "objects[0]"},
      {"{\"camera\": {}, \"shaders\": [{\"name\": \"a\", \"shader\": \"VolumeShader\", \"params\": "
       "{\"step\": 0}}]}",
       "shaders[0] (\"a\").params.step: expected a number above 0"},
      {"{\"camera\": {}, \"shaders\": [{\"name\": \"p\", \"shader\": \"PackedVolumeShader\", \"params\": "
       "{\"step\": -1}}]}",
       "shaders[0] (\"p\").params.step: expected a number above 0"},
      {"{\"camera\": {}, \"lights\": [{\"type\": \"spot\"}]}", "lights[0].type"},
      {"{\"camera\": {}, \"lights\": [{\"type\": \"directional\", \"direction\": [0,0,0]}]}", "lights[0].direction"},
      {"{\"camera\": {}, \"image\": {\"width\": 0}}", "image.width"},
      {"{\"camera\": {}, \"extra\": 1}", "scene.extra"},
      {"{\"camera\": ", "not valid JSON"},
  };
  for (const auto& c : cases) {
    mray::Scene scene;
    std::string error;
    EXPECT_FALSE(mray::parseScene(c.json, "s.json", scene, error)) << c.json;
    EXPECT_NE(error.find(c.place), std::string::npos) << error;
    EXPECT_EQ(error.rfind("s.json: ", 0), 0u) << error;
  }
}

// A unit box of constant medium in front of the camera, lit from the camera's side.
std::string litBox(const std::string& extra, const std::string& lights) {
  return "{\"image\": {\"width\": 24, \"height\": 16}, "
         "\"camera\": {\"position\": [0, 0, 3], \"lookAt\": [0, 0, 0], \"fov\": 60}, "
         "\"shaders\": [{\"name\": \"v\", \"shader\": \"VolumeShader\", \"params\": {\"step\": 0.05, " +
         extra + "}}], \"objects\": [{\"min\": [-1, -1, -1], \"max\": [1, 1, 1], \"volume\": \"v\"}], \"lights\": [" +
         lights + "]}";
}

TEST(Render, LitScatteringOfAClearMediumIsTheLightTimesTheLength) {
  // No extinction, scattering 0.5, one directional light of colour (1, 2, 0) and g = 0:
  // every sample gathers 0.5 * light * step; the centre ray crosses 2 units.
  LoadedScene s(litBox("\"scattering\": [0.5, 0.5, 0.5]",
                       "{\"type\": \"directional\", \"direction\": [0, -1, 0], \"color\": [1, 2, 0]}"));
  std::vector<float> rgba;
  s.renderer.render(s.scene, rgba, 2);
  const float* centre = rgba.data() + (8 * 24 + 12) * 4;
  EXPECT_NEAR(centre[0], 0.5f * 1.0f * 2.0f, 0.06f);
  EXPECT_NEAR(centre[1], 0.5f * 2.0f * 2.0f, 0.12f);
  EXPECT_EQ(centre[2], 0.0f);
  const float* corner = rgba.data();
  EXPECT_EQ(corner[0], 0.0f);  // misses the box
}

TEST(Render, AnEyeRayAndItsShadowRaysStopAtTheirSampleBudgetWithOneWarning) {
  // Step 0.0004 across the box: 5000 samples on the eye ray, each shooting a shadow ray of up
  // to 5000 more through a faint shadow extinction; the budget stops them after 2^22 in all.
  std::string body = litBox("\"scattering\": [1, 1, 1], \"shadowExtinction\": [0.001, 0.001, 0.001]",
                            "{\"type\": \"directional\", \"direction\": [0, -1, 0]}");
  const auto swap = [&](const std::string& from, const std::string& to) {
    body.replace(body.find(from), from.size(), to);
  };
  swap("\"step\": 0.05", "\"step\": 0.0004");
  swap("\"width\": 24, \"height\": 16", "\"width\": 1, \"height\": 1");
  mray::clearLog();
  LoadedScene s(body);
  std::vector<float> rgba;
  s.renderer.render(s.scene, rgba, 2);
  ASSERT_EQ(rgba.size(), 4u);
  for (float v : rgba) EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(rgba[0], 0.0f);
  int warnings = 0;
  for (const std::string& l : mray::logLines())
    warnings += l.find(
                    "[WARNING][Mi:VolumeMarch]: An eye ray and the shadow rays of its samples need more than "
                    "4194304 samples; their marches are cut there!") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST(Render, ARenderStopsAtItsSampleBudgetWithOneWarning) {
  // Up to about 350 samples per eye ray through the box, 20580 in all; budgets of 5000.
  std::string body = litBox("\"extinction\": [1, 1, 1]", "");
  const std::string step = "\"step\": 0.05";
  body.replace(body.find(step), step.size(), "\"step\": 0.01");
  mray::Renderer library;  // keeps the library, and the budget set in it, loaded throughout
  std::string error;
  ASSERT_TRUE(library.loadLibrary(rtest::hooksLibraryPath(), error)) << error;
  const auto setBudget = reinterpret_cast<void (*)(int64_t)>(library.entry("vlxSetRenderSampleBudget"));
  ASSERT_NE(setBudget, nullptr);
  // The image of a render under `budget` (0: the default) on `threads` threads, and its
  // lines about that budget.
  std::vector<std::string> lines;
  const auto render = [&](int64_t budget, int threads) {
    setBudget(budget);
    mray::clearLog();
    LoadedScene s(body, rtest::hooksLibraryPath());  // its init starts the render's budget
    std::vector<float> rgba;
    s.renderer.render(s.scene, rgba, threads);
    lines.clear();
    for (const std::string& l : mray::logLines())
      if (l.find("The render needs more than") != std::string::npos) lines.push_back(l);
    return rgba;
  };
  // Samples taken, read from the image: each sample (extinction 1, step 0.01) keeps
  // exp(-0.01) of the light behind, and alpha is 1 - T.
  const auto samples = [](const std::vector<float>& rgba) {
    double n = 0.0;
    for (size_t i = 3; i < rgba.size(); i += 4) n += -std::log(1.0 - rgba[i]) / 0.01;
    return n;
  };
  const std::vector<float> full = render(0, 4);
  EXPECT_TRUE(lines.empty());
  EXPECT_NEAR(samples(full), 20580.0, 5.0);

  const struct {
    int threads;
    double least, most;  // samples; threads may each finish the ray they began on the last grant
  } cases[] = {{1, 4995.0, 5005.0}, {4, 1.0, 5000.0 + 3 * 400.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    const std::vector<float> cut = render(5000, c.threads);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARNING][Mi:VolumeMarch]: The render needs more than 5000 volume samples; its "
                            "marches are cut there!"),
              std::string::npos)
        << lines[0];
    for (float v : cut) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GE(samples(cut), c.least);
    EXPECT_LE(samples(cut), c.most);
  }
  // 0 gives the default budget back: the next render is whole again.
  EXPECT_EQ(render(0, 4), full);
  EXPECT_TRUE(lines.empty());
}

TEST(Render, ShadowsDarkenAndManyThreadsGiveTheSameImage) {
  const std::string body =
      litBox("\"extinction\": [1, 1, 1], \"shadowExtinction\": [2, 2, 2], \"scattering\": [1, 1, 1], \"phaseG\": 0.4",
             "{\"type\": \"point\", \"position\": [0, 3, 0], \"intensity\": 9}, "
             "{\"type\": \"directional\", \"direction\": [1, 0, 0]}");
  LoadedScene s(body);
  std::vector<float> one, many;
  s.renderer.render(s.scene, one, 1);
  s.renderer.render(s.scene, many, 8);
  EXPECT_EQ(one, many);
  // The upper half faces the point light through less medium than the lower half.
  const float upper = one[(4 * 24 + 12) * 4], lower = one[(12 * 24 + 12) * 4];
  EXPECT_GT(upper, lower);
  for (size_t i = 3; i < one.size(); i += 4) ASSERT_TRUE(one[i] >= 0.0f && one[i] <= 1.0f);
}

// In a process of its own, after a render on one thread: stacks of 64 MiB and room for two of
// them under the address-space limit, so the system refuses the third of seven render threads
// asked for. The threads that started render the same picture. Exits 0 when so.
[[noreturn]] void renderWhenThreadsCannotStart() {
  LoadedScene s(litBox("\"extinction\": [1, 1, 1], \"scattering\": [1, 1, 1]",
                       "{\"type\": \"point\", \"position\": [0, 3, 0], \"intensity\": 9}"));
  std::vector<float> one, many;
  s.renderer.render(s.scene, one, 1);
  // One arena, so that the render threads reserve no address space of their own.
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t(64) << 20);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  std::ifstream status("/proc/self/status");
  int64_t mapped = -1;
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 7, "VmSize:") == 0) mapped = std::atoll(line.c_str() + 7) << 10;
  const struct rlimit limit = {rlim_t(mapped + (int64_t(160) << 20)), RLIM_INFINITY};
  if (mapped < 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const int threads = s.renderer.render(s.scene, many, 8);
  std::fprintf(stderr, "rendered on %d threads\n", threads);
  std::_Exit(threads < 8 && threads >= 1 && one == many ? 0 : 1);
}

TEST(Render, ThreadsThatCannotStartLeaveThePictureToTheOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(renderWhenThreadsCannotStart(), ::testing::ExitedWithCode(0),
              "vlxrender: a render thread could not start \\([^)]+\\); the render runs on [1-3] threads?\n"
              "rendered on [1-3] threads");
}

TEST(Render, BoundFogVolumeRendersOnManyThreads) {
  // A fog grid bound to extinction and scattering, sampled from every render thread.
  vlxtest::writeVdbFloatGrids(rtest::scratchDir() + "ball.vdb", {rtest::fogBall("density")});
  const std::string scene =
      "{\"image\": {\"width\": 32, \"height\": 24, \"background\": [0, 0, 0, 0]}, "
      "\"camera\": {\"position\": [0, 0, 3], \"lookAt\": [0, 0, 0], \"fov\": 40}, \"shaders\": ["
      "{\"name\": \"d\", \"shader\": \"ReadVDBGridScalar\", \"params\": {\"folder\": \"" +
      rtest::scratchDir() +
      "\", \"file\": \"ball\", \"grid\": \"density\"}},"
      "{\"name\": \"missing\", \"shader\": \"ReadVDBGridScalar\", \"params\": {\"folder\": \"" +
      rtest::scratchDir() +
      "\", \"file\": \"ball\", \"grid\": \"nothere\"}},"
      "{\"name\": \"v\", \"shader\": \"VolumeShader\", \"params\": {\"step\": 0.05, \"extinctionWeight\": 3, "
      "\"extinction\": {\"bind\": \"d\"}, \"shadowExtinction\": {\"bind\": \"d\"}, \"scattering\": {\"bind\": \"d\"}, "
      "\"emission\": {\"bind\": \"missing\"}}}], "
      "\"objects\": [{\"min\": [-1, -1, -1], \"max\": [1, 1, 1], \"volume\": \"v\"}], "
      "\"lights\": [{\"type\": \"directional\", \"direction\": [0, -1, -1]}]}";
  testing::internal::CaptureStderr();
  LoadedScene s(scene);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\"missing\" (ReadVDBGridScalar): init failed"), std::string::npos) << err;
  std::vector<float> one, many;
  s.renderer.render(s.scene, one, 1);
  s.renderer.render(s.scene, many, 8);
  EXPECT_EQ(one, many);
  const float* centre = one.data() + (12 * 32 + 16) * 4;
  EXPECT_GT(centre[3], 0.99f);  // dense ball: opaque
  EXPECT_GT(centre[0], 0.0f);   // and lit
  EXPECT_EQ(one[3], 0.0f);      // corner ray misses the ball
  EXPECT_EQ(mray::pinnedStrings(), 0);
}

}  // namespace
