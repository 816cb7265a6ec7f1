// Scene values as vlxhost builds them: structures, per-point values, keys, meshes.
#include "scene.h"

#include <gtest/gtest.h>
#include <xsi/host_runtime.h>
#include <cmath>

#include "host_test_util.h"

using namespace XSI;

namespace {

// Builds a scene of test-plug-in nodes from `nodes` (the JSON of the "nodes" object).
class SceneFixture : public ::testing::Test {
 protected:
  // Wraps `nodes` into a whole scene file. The header is read first, then the first plug-in path
  // is opened and loaded, and only then is the scene built, since building needs the loaded
  // plug-in's node types.
  void Build(const std::string& nodes) {
    std::string text = std::string("{\"plugins\": [\"") + VLXHOST_TEST_PLUGIN +
                       "\"], \"nodes\": " + nodes + ", \"evaluate\": []}";
    std::string file = mDir.write("scene.json", text);
    vlxhost::SceneErrors errors(file);
    vlxhost::Json doc;
    vlxhost::SceneHeader header;
    ASSERT_TRUE(vlxhost::ReadSceneHeader(file, "/nowhere", doc, header, errors))
        << errors.Lines()[0];
    std::string error;
    mPlugin = Host::Plugin::Open(header.pluginPaths[0], error);
    ASSERT_NE(mPlugin, nullptr) << error;
    ASSERT_TRUE(mPlugin->Load().Succeeded());
    // The scene gets the plug-in as a raw pointer, so mPlugin must outlive mScene's use of it.
    bool built = vlxhost::BuildScene(doc, header, {mPlugin.get()}, mScene, errors);
    ASSERT_TRUE(built) << errors.Lines()[0];
  }

  // The value of `node`.`port` at `frame`.
  Host::PortValue At(const std::string& node, const std::string& port, double frame) {
    // Linear search of all assigned values. The port name is turned into its id through the node's
    // description, because assignments hold port ids.
    for (const vlxhost::PortAssignment& a : mScene.values)
      if (a.node->Name() == node && a.node->Desc().FindInput(port)->id == a.port)
        return a.source->At(frame);
    // A port that got no value fails the test but still returns an empty value so the caller can
    // go on.
    ADD_FAILURE() << node << "." << port << " has no value";
    return Host::PortValue();
  }

  // Declared first, so the host is silenced before the folder and scene exist and stays silenced
  // until both are gone.
  hosttest::QuietHost mQuiet;
  vlxtest::ScratchDir mDir{"vlxhost_scene"};
  std::unique_ptr<Host::Plugin> mPlugin;
  vlxhost::Scene mScene;
};

}  // namespace

TEST_F(SceneFixture, ValuesTakeThePortsStructure) {
  Build(R"({
    "ops":  {"type": "HT_ArrayOps", "ports": {"Numbers": [1, 2.5], "Counts": 5}},
    "ops2": {"type": "HT_ArrayOps", "ports": {"Counts": [5]}},
    "pp":   {"type": "HT_PerPoint", "ports": {"Values": {"per_point": [1, 2, 3]}}},
    "pp2":  {"type": "HT_PerPoint", "ports": {"Values": 2}},
    "txt":  {"type": "HT_Text", "ports": {"Text": "caf\u00e9"}}
  })");
  EXPECT_EQ(Host::Describe(At("ops", "Numbers", 1)), "[1, 2.5]");
  // "Counts" accepts any structure, so the JSON decides it: the scalar 5 gives a single value and
  // [5] an array.
  EXPECT_EQ(At("ops", "Counts", 1).structure, uint32_t(StructSingle));
  EXPECT_EQ(At("ops2", "Counts", 1).structure, uint32_t(StructArray));
  Host::PortValue pp = At("pp", "Values", 1);
  EXPECT_EQ(Host::CountOf(pp), 3u);
  // An explicit per_point list is not constant, while a scalar on a per-point port is one constant
  // value.
  EXPECT_FALSE(pp.subs[0].constant);
  EXPECT_TRUE(At("pp2", "Values", 1).subs[0].constant);
  EXPECT_EQ(Host::ElementOf<CString>(At("txt", "Text", 1), 0, 0).GetWideString(), L"caf\u00e9");
}

TEST_F(SceneFixture, KeysBlendLinearlyAndHoldOutside) {
  Build(R"({
    "clock": {"type": "HT_Clock", "ports": {"Offset": {"keys": [[1, 0], [5, 8]]}}},
    "ops":   {"type": "HT_ArrayOps", "ports": {"Counts": {"keys": [[0, [1, 3]], [10, [4, 3]]]}}},
    "txt":   {"type": "HT_Text", "ports": {"Text": {"keys": [[1, "a"], [3, "b"]]}}}
  })");
  // Numeric keys blend linearly and hold their end values outside the keyed range. For Offset keys
  // (1,0) and (5,8), frame 3 gives 0 + (3-1)/(5-1)·8 = 4, frame 0 holds 0 and frame 9 holds 8.
  // Text keys step: frame 2.9 still shows "a".
  const struct {
    const char* node;
    const char* port;
    double frame;
    const char* value;
  } cases[] = {
      {"clock", "Offset", 0, "0"},   {"clock", "Offset", 3, "4"},
      {"clock", "Offset", 9, "8"},   {"ops", "Counts", 5, "[3, 3]"},  // 2.5 rounds away from zero
      {"txt", "Text", 2.9, "\"a\""}, {"txt", "Text", 3, "\"b\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Host::Describe(At(c.node, c.port, c.frame)), c.value) << c.node << " at " << c.frame;
}

TEST_F(SceneFixture, MeshesComeFromObjFilesWithKeyedTransforms) {
  mDir.write("meshes/tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // The transform is keyed from no translation at frame 1 to x = 4 at frame 3, in the matrix's
  // last row.
  Build(R"({
    "geo": {"type": "HT_GeometryInfo", "ports": {"Mesh": {"obj": "meshes/tri.obj",
            "transform": {"keys": [[1, [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]],
                                   [3, [1,0,0,0, 0,1,0,0, 0,0,1,0, 4,0,0,1]]]}}}}
  })");
  // Frame 2 lies halfway, so its translation is expected at 2.
  Host::PortValue a = At("geo", "Mesh", 1), b = At("geo", "Mesh", 2);
  ASSERT_TRUE(a.geometry && b.geometry);
  EXPECT_EQ(a.geometry->points, b.geometry->points);  // one mesh, read once
  // The count is three indices, one triangle.
  EXPECT_EQ(a.geometry->triangles->size(), 3u);
  EXPECT_EQ(b.geometry->transform[3][0], 2.0f);
  EXPECT_EQ(Host::Describe(a), "<mesh: 3 points, 1 triangles>");
}

// Keys of opposite sign near the float maximum: their difference overflows a float, the blend
// between them never does.
TEST(Lerp, KeysNearTheFloatMaximumBlendWithoutOverflow) {
  // 3.4e38 is close to the float maximum, so huge minus -huge (6.8e38) cannot be held in a float.
  // The expected value is computed in double.
  const float huge = 3.4e38f;
  Host::PortValue out;
  for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(Host::Lerp(Host::Single<float>(-huge), Host::Single<float>(huge), t, out));
    const float v = Host::ElementOf<float>(out, 0, 0);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_FLOAT_EQ(v, static_cast<float>(-huge + 2.0 * huge * t));
  }
  // Componentwise midpoints: (huge + -huge)/2 = 0 twice and (1 + 3)/2 = 2.
  ASSERT_TRUE(Host::Lerp(Host::Single<CVector3f>(CVector3f(huge, -huge, 1)),
                         Host::Single<CVector3f>(CVector3f(-huge, huge, 3)), 0.5, out));
  const CVector3f mid = Host::ElementOf<CVector3f>(out, 0, 0);
  EXPECT_EQ(mid.GetX(), 0.0f);
  EXPECT_EQ(mid.GetY(), 0.0f);
  EXPECT_EQ(mid.GetZ(), 2.0f);
}
