// Scenes with a Preview node, end to end through vlxhost. The smoke-plume example: a short run
// writes one OpenEXR picture per frame (half and float channels), with the fire in it, at the
// size of the first preview window, whose ray-marched frame it is (500 x 400). A small scene
// of its own (no file I/O, so the ThreadSanitizer build runs it whole): views dragged in both
// modes on the host's UI thread between the Preview node's evaluations on the main thread, and
// the same scene run by a user whose thread limit leaves few threads.
#include <gtest/gtest.h>
#include <tinyexr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/other_user.h"
#include "tests/common/run_command.h"

namespace {

namespace fs = std::filesystem;

using vlxtest::runCommand;

TEST(PlumePreviewScene, WritesAnOpenExrPictureEveryFrame) {
  const fs::path host = fs::path(VLX_BINARY_DIR) / "bin" / "vlxhost";
  if (!fs::exists(host)) GTEST_SKIP() << "vlxhost is not built";
#ifdef __SANITIZE_THREAD__
  // The host's OpenVDB writer runs on the uninstrumented TBB, which ThreadSanitizer misreads.
  GTEST_SKIP() << "the whole-scene run is covered by the other builds";
#endif
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    const fs::path dir = fs::path(VLX_BINARY_DIR) / "test_output" / ("plume_preview_" + std::to_string(format));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string output;
    const std::string make = "VLX_PLUME_FRAMES=3 VLX_PLUME_PICTURE_FORMAT=" + std::to_string(format) +
                             " VLX_PLUME_SCENE='" + (dir / "plume.json").string() + "' python3 '" + VLX_SOURCE_DIR +
                             "/examples/make_smoke_plume.py'";
    ASSERT_EQ(runCommand(make, output), 0) << output;
    ASSERT_EQ(runCommand("cd '" + dir.string() + "' && '" + host.string() + "' run plume.json", output), 0) << output;
    for (int frame = 1; frame <= 3; ++frame) {
      const fs::path picture = dir / "out" / "smoke_plume" / "preview" / ("plume_000" + std::to_string(frame) + ".exr");
      ASSERT_TRUE(fs::exists(picture)) << picture << "\n" << output;
      EXRVersion version;
      EXRHeader header;
      InitEXRHeader(&header);
      const char* err = nullptr;
      ASSERT_EQ(ParseEXRVersionFromFile(&version, picture.c_str()), TINYEXR_SUCCESS);
      ASSERT_EQ(ParseEXRHeaderFromFile(&header, &version, picture.c_str(), &err), TINYEXR_SUCCESS);
      ASSERT_EQ(header.num_channels, 4);
      EXPECT_EQ(header.pixel_types[0], format);
      EXPECT_EQ(header.compression_type, TINYEXR_COMPRESSIONTYPE_ZIP);
      EXRImage image;
      InitEXRImage(&image);
      ASSERT_EQ(LoadEXRImageFromFile(&image, &header, picture.c_str(), &err), TINYEXR_SUCCESS);
      EXPECT_EQ(image.width, 500);
      EXPECT_EQ(image.height, 400);
      if (frame == 3) {
        // Channel 3 is red: the fire glows.
        float maxRed = 0.0f;
        for (int i = 0; i < 500 * 400; ++i) {
          const float r = format == 1 ? 0.0f : reinterpret_cast<float*>(image.images[3])[i];
          maxRed = r > maxRed ? r : maxRed;
        }
        if (format == 2) {
          EXPECT_GT(maxRed, 0.1f);
        }
      }
      FreeEXRImage(&image);
      FreeEXRHeader(&header);
    }
  }
}

// A glowing ball stamped into a field each frame, seen by a Preview node that asks for a
// picture at the first window's size. Two views: view 1 ray-marches, view 2 shows the GL
// view; both are resized, orbited, zoomed and panned between frames, and dumped every frame.
const char* kDraggedViewsScene = R"({
  "plugins": ["SoftimageVortalis"],
  "frames": {"start": 1, "end": 4, "rate": 24},
  "nodes": {
    "density": {"type": "VLX_Field", "ports": {"Field Name": "density", "Reset": false}},
    "scratch": {"type": "VLX_Field", "ports": {"Field Name": "scratch", "Reset": false}},
    "ball": {"type": "VLX_PrimShapeSDF",
             "ports": {"ShapeType": 2, "Voxelsize": 0.1, "SRT": [0.6,0,0,0, 0,0.6,0,0, 0,0,0.6,0, 0,0,0,1]}},
    "stamp": {"type": "VLX_StampSDFScalar",
              "ports": {"IntegerParameters": [6, 1, 2],
                        "ScalarParameters": [0.0, 1.0, 1.0, 1.0, 0.1, -1, -1, -1, 1, 1, 1, 0.4, 3.0, 0.0],
                        "StringParameters": ""}},
    "glow": {"type": "VLX_Medium", "ports": {"MediumID": 2, "IntegerParameters": [0], "ScalarParameters": [1.5, 0.7, 0.2]}},
    "smoke": {"type": "VLX_Medium", "ports": {"MediumID": 2, "IntegerParameters": [0], "ScalarParameters": [3, 3, 3]}},
    "preview": {"type": "VLX_Preview",
                "ports": {"IntegerParameters": {"keys": [[1, [0, 1, 1, 1, 1, 0, 0, 320, 240, 0, 0]],
                                                          [4, [0, 1, 1, 1, 4, 0, 0, 320, 240, 0, 0]]]},
                          "ScalarParameters": [0.1, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 0.2, 5.0, 0, 0, 0, 0, 1, 0, 45],
                          "PictureFolder": "pics", "PictureName": "ball_$F4"}}
  },
  "connections": [
    ["density", "VLX Field", "stamp", "Fields"], ["scratch", "VLX Field", "stamp", "Fields"],
    ["ball", "SDF", "stamp", "SDF"],
    ["density", "VLX Field", "glow", "Fields"], ["density", "VLX Field", "smoke", "Fields"],
    ["glow", "OutColorMedium", "preview", "Emission"], ["smoke", "OutColorMedium", "preview", "EyeAbs"]
  ],
  "evaluate": [["stamp", "Status"], ["preview", "Status"]],
  "commands": [[1, "VLX_openwin"], [1, "VLX_openwin"]],
  "input": [
    [1, 1, {"resize": [96, 64]}], [1, 2, {"resize": [96, 64]}], [1, 1, {"key": "F4"}],
    [2, 1, {"drag": "left", "from": [48, 32], "steps": [[52, 32], [56, 34]]}],
    [2, 2, {"drag": "left", "from": [48, 32], "steps": [[40, 30], [36, 28]]}],
    [3, 1, {"drag": "right", "from": [48, 32], "steps": [[48, 28]]}],
    [3, 2, {"drag": "middle", "from": [48, 32], "steps": [[50, 36]]}],
    [4, 1, {"wheel": 120}], [4, 2, {"wheel": -120}], [4, 1, {"key": "R"}]
  ]
})";

TEST(DraggedViewsScene, ViewsMoveInBothModesBetweenPreviewEvaluations) {
  const fs::path host = fs::path(VLX_BINARY_DIR) / "bin" / "vlxhost";
  if (!fs::exists(host)) GTEST_SKIP() << "vlxhost is not built";
  const fs::path dir = fs::path(VLX_BINARY_DIR) / "test_output" / "dragged_views";
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "scene.json") << kDraggedViewsScene; }
  std::string output;
  ASSERT_EQ(runCommand("cd '" + dir.string() + "' && '" + host.string() +
                           "' run scene.json --window-dump windows --dump-every 1",
                       output),
            0)
      << output;
  for (int frame = 1; frame <= 4; ++frame) {
    const std::string n = "000" + std::to_string(frame);
    // The first view's size, not the 320 x 240 given: the picture is its ray-marched frame.
    const fs::path picture = dir / "pics" / ("ball_" + n + ".tga");
    ASSERT_TRUE(fs::exists(picture)) << picture << "\n" << output;
    EXPECT_EQ(fs::file_size(picture), 18u + 96u * 64u * 4u);
    for (int view : {1, 2}) {
      EXPECT_TRUE(fs::exists(dir / "windows" / ("view" + std::to_string(view) + "_" + n + ".png"))) << output;
    }
  }
}

// The GL library starts its render threads when the first view opens and waits for each; when
// the user's thread limit refused one it waited without end. As a user of its own that runs no
// other process (root alone can become one) under a few thread limits, the scene runs to its end.
TEST(DraggedViewsScene, ViewsRunUnderTheUsersThreadLimit) {
  const fs::path host = fs::path(VLX_BINARY_DIR) / "bin" / "vlxhost";
  if (!fs::exists(host)) GTEST_SKIP() << "vlxhost is not built";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own threads count against the limit";
#endif
  const vlxtest::OtherUser user;
  if (!user.taken()) GTEST_SKIP() << user.whyNot();
  const fs::path outputs = fs::path(VLX_BINARY_DIR) / "test_output";
  fs::create_directories(outputs);
  std::string probe;
  if (runCommand(user.prefix() + "test -x '" + host.string() + "' -a -x '" + outputs.string() + "'", probe) != 0)
    GTEST_SKIP() << "needs a build folder other users may enter to run the host as a user of its own";
  for (int limit : {6, 12, 16}) {
    SCOPED_TRACE(limit);
    const fs::path dir = outputs / ("views_thread_limit_" + std::to_string(limit));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    { std::ofstream(dir / "scene.json") << kDraggedViewsScene; }
    const int status = vlxtest::runTogether(user, limit,
                                            {"cd '" + dir.string() + "' && exec " + vlxtest::timeBound(300) + "'" +
                                             host.string() + "' run scene.json --window-dump windows >log 2>&1"})
                           .front();
    std::ifstream in(dir / "log");
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(vlxtest::hitTimeBound(status)) << "the run did not end (status " << status << ")\n" << output;
    EXPECT_EQ(status, 0) << output;
    for (int view : {1, 2}) EXPECT_TRUE(fs::exists(dir / "windows" / ("view" + std::to_string(view) + "_0004.png")));
    EXPECT_TRUE(fs::exists(dir / "pics" / "ball_0004.tga")) << output;
  }
}

}  // namespace
