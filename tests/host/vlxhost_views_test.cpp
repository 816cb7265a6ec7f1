// vlxhost's views: a scene opening the preview window and dumping it, and input refused
// before anything runs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "host_test_util.h"

using hosttest::Contains;
using hosttest::RunVlxhost;

namespace {

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // top row first
  const uint8_t* At(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Reads the unfiltered 8-bit RGBA PNGs the dumps write.
bool ReadPng(const std::string& path, Image& image) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> packed;
  for (size_t at = 8; at + 8 <= file.size();) {
    const uint32_t size = Be32(file, at);
    const std::string type(file.begin() + at + 4, file.begin() + at + 8);
    if (type == "IHDR") {
      image.width = Be32(file, at + 8);
      image.height = Be32(file, at + 12);
    } else if (type == "IDAT") {
      packed.insert(packed.end(), file.begin() + at + 8, file.begin() + at + 8 + size);
    }
    at += 12 + size;
  }
  const size_t row = size_t(image.width) * 4;
  std::vector<uint8_t> raw(image.height * (row + 1));
  uLongf rawSize = raw.size();
  if (image.width == 0 || uncompress(raw.data(), &rawSize, packed.data(), packed.size()) != Z_OK ||
      rawSize != raw.size())
    return false;
  for (uint32_t y = 0; y < image.height; ++y)
    image.rgba.insert(image.rgba.end(), raw.begin() + y * (row + 1) + 1,
                      raw.begin() + (y + 1) * (row + 1));
  return true;
}

// Pixels of a colour: mostly one channel (the axes), or white (the HUD text).
size_t CountWhere(const Image& image, bool (*match)(const uint8_t*)) {
  size_t n = 0;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) n += match(image.At(x, y));
  return n;
}

}  // namespace

TEST(VlxhostViews, SceneOpensAViewDrivesItAndDumpsTheGlView) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string scene = dir.write("views.json", R"({
    "frames": {"start": 1, "end": 3}, "nodes": {}, "evaluate": [],
    "commands": [[1, "VLX_openwin"], [2, "VLX_openwin"]],
    "input": [[2, 2, {"drag": "left", "from": [250, 200], "steps": [[270, 210], [300, 220]]}],
              [2, 2, {"wheel": 240}], [2, 2, {"resize": [0, 0]}], [3, 2, {"resize": [320, 240]}],
              [3, 1, {"close": true}]]})");
  const std::string out = dir.str() + "/windows";
  hosttest::RunResult r = RunVlxhost({"run", scene, "--window-dump", out, "--dump-every", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Frames 1 and 3: view 1 is closed by frame 3, view 2 opens at frame 2.
  Image first, second;
  ASSERT_TRUE(ReadPng(out + "/view1_0001.png", first));
  ASSERT_TRUE(ReadPng(out + "/view2_0003.png", second));
  EXPECT_FALSE(std::ifstream(out + "/view1_0003.png").good());
  EXPECT_FALSE(std::ifstream(out + "/view2_0001.png").good());
  EXPECT_EQ(first.width, 500u);
  EXPECT_EQ(first.height, 400u);
  EXPECT_EQ(second.width, 320u);
  EXPECT_EQ(second.height, 240u);
  for (const Image* image : {&first, &second}) {
    EXPECT_GT(
        CountWhere(*image, [](const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }),
        20u);
    EXPECT_GT(
        CountWhere(*image, [](const uint8_t* p) { return p[1] > 200 && p[0] < 60 && p[2] < 60; }),
        20u);
    EXPECT_GT(
        CountWhere(*image, [](const uint8_t* p) { return p[2] > 200 && p[0] < 60 && p[1] < 60; }),
        20u);
    // The HUD: white text on black in the top-left corner, row 0 of the PNG at the top.
    size_t white = 0, black = 0;
    for (uint32_t y = 0; y < 40; ++y)
      for (uint32_t x = 0; x < 100; ++x) {
        const uint8_t* p = image->At(x, y);
        white += p[0] > 230 && p[1] > 230 && p[2] > 230;
        black += p[0] < 20 && p[1] < 20 && p[2] < 20;
      }
    EXPECT_GT(white, 50u);
    EXPECT_GT(black, 50u);
  }
}

TEST(VlxhostViews, CommandDumpsTheViewItOpened) {
  vlxtest::ScratchDir dir("vlxhost_test");
  hosttest::RunResult r = RunVlxhost({"command", "VLX_openwin", "--window-dump", dir.str()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Image image;
  ASSERT_TRUE(ReadPng(dir.str() + "/view1_0000.png", image));
  EXPECT_EQ(image.width, 500u);
}

// The OpenGL library is loaded with the first view, not with the plug-in: without it the
// plug-in loads and runs, and opening a view fails with one line saying why.
TEST(VlxhostViews, AMissingOpenGLLibraryFailsTheFirstViewNotThePluginLoad) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string missing = dir.str() + "/no/libOSMesa.so.8";
  const std::string prefix = "export VLX_GL_LIBRARY='" + missing + "'; ";
  const std::string line =
      "win32gl: cannot load the OpenGL library: " + missing + ": cannot open shared object file";

  hosttest::RunResult info = RunVlxhost({"info"}, prefix);
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_FALSE(Contains(info.err, "OpenGL")) << info.err;

  hosttest::RunResult view =
      RunVlxhost({"command", "VLX_openwin", "--window-dump", dir.str() + "/dump"}, prefix);
  EXPECT_NE(view.status, 0) << view.out << view.err;
  const size_t at = view.err.find(line);
  ASSERT_NE(at, std::string::npos) << view.err;
  EXPECT_EQ(view.err.find("OpenGL", at + line.size()), std::string::npos) << "one line:\n"
                                                                          << view.err;
}

// Without the OpenGL library no view opens: one line says so, the scene's nodes run every
// frame and write their files, and the exit status tells that views failed.
TEST(VlxhostViews, AMissingOpenGLLibraryLeavesTheRestOfTheSceneRunning) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string scene =
      dir.write("scene.json", R"({
    "plugins": ["SoftimageVortalis", "vlx_openvdb_io"], "frames": {"start": 1, "end": 2},
    "nodes": {
      "density": {"type": "VLX_Field", "ports": {"Field Name": "density"}},
      "grid": {"type": "VLX_ResizeField", "ports": {"Voxelsize": 0.5, "Minpos": [0, 0, 0], "Maxpos": [1, 1, 1]}},
      "write": {"type": "VLX_FieldIO", "ports": {"IOMode": 2, "Format": 0, "FolderPath": ")" +
                                  dir.str() + R"(/fields", "Name": "$FIELDNAME_$F4",
                "IOFrame": {"keys": [[1, 1], [2, 2]]}, "Flags": [true, false, true]}}},
    "connections": [["density", "VLX Field", "grid", "FieldIn"], ["density", "VLX Field", "write", "Field"]],
    "evaluate": [["grid", "Status"], ["write", "Status"]],
    "commands": [[1, "VLX_openwin"]], "input": [[2, 1, {"key": "G"}]]})");
  const std::string prefix = "export VLX_GL_LIBRARY='" + dir.str() + "/no/libOSMesa.so.8'; ";
  hosttest::RunResult r = RunVlxhost({"run", scene, "--window-dump", dir.str() + "/views"}, prefix);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const std::string line =
      "vlxhost: the host's window or rendering context could not be made; no view opens, the "
      "rest of the scene runs";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rendering context", at + line.size()), std::string::npos) << r.err;
  EXPECT_TRUE(Contains(r.err, "vlxhost: frame 2 (2/2)")) << r.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.str() + "/fields/density_0001.vlx1"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.str() + "/fields/density_0002.vlx1"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.str() + "/views"));
}

// A dump that cannot be written (files may not grow past 2 KiB, as on a full disk) fails the
// run with a line and leaves the older file under its name byte for byte, and no temporary.
TEST(VlxhostViews, AFailedDumpLeavesTheOlderFileAsItWas) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string scene =
      dir.write("scene.json", R"({"frames": {"start": 1, "end": 1}, "nodes": {},
    "evaluate": [], "commands": [[1, "VLX_openwin"]]})");
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* file;
  } cases[] = {
      {"command",
       {"command", "VLX_openwin", "--window-dump", dir.str() + "/command"},
       "command/view1_0000.png"},
      {"run", {"run", scene, "--window-dump", dir.str() + "/run"}, "run/view1_0001.png"},
  };
  const std::string older = "an older dump\n\x89PNG";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir.write(c.file, older);
    hosttest::RunResult r = RunVlxhost(c.args, "trap '' XFSZ; ulimit -f 4; ");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "vlxhost: --window-dump: " + target + ": write failed")) << r.err;
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              older);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(c.args[3]))
      left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{target});
    // Without the limit the dump replaces it.
    r = RunVlxhost(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    Image image;
    EXPECT_TRUE(ReadPng(target, image));
  }
}

// A view size whose surfaces the memory cannot hold (the address space held to 1.5 GB) fails
// that resize with a line; the view keeps going and the next resize and dump work.
TEST(VlxhostViews, AResizeBeyondTheMemoryFailsWithALineAndTheViewGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not run under an address-space limit";
#endif
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string scene =
      dir.write("scene.json", R"({"frames": {"start": 1, "end": 2}, "nodes": {},
    "evaluate": [], "commands": [[1, "VLX_openwin"]],
    "input": [[1, 1, {"resize": [16384, 16384]}], [2, 1, {"resize": [300, 200]}]]})");
  const std::string out = dir.str() + "/out";
  hosttest::RunResult r = RunVlxhost({"run", scene, "--window-dump", out}, "ulimit -v 1500000; ");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "vlxhost: frame 1: input: view 1 cannot be resized to 16384x16384"))
      << r.err;
  Image first, second;
  ASSERT_TRUE(ReadPng(out + "/view1_0001.png", first));
  ASSERT_TRUE(ReadPng(out + "/view1_0002.png", second));
  EXPECT_EQ(first.width, 500u);  // as it opened
  EXPECT_EQ(second.width, 300u);
  EXPECT_EQ(second.height, 200u);
}

// Under an address-space limit whose eighth holds fewer thread stacks than there are CPUs, the
// GL library would start a render thread per CPU for the view's context and wait without end for
// those the limit refuses: the view renders on the thread that draws it, after one line.
TEST(VlxhostViews, UnderAnAddressSpaceLimitAViewRendersOnItsOwnThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not run under an address-space limit";
#endif
  if (std::thread::hardware_concurrency() < 6)
    GTEST_SKIP() << "needs more CPUs than 300 MB holds stacks for";
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string out = dir.str() + "/out";
  const hosttest::RunResult r = RunVlxhost({"command", "VLX_openwin", "--window-dump", out},
                                           "ulimit -v 300000; timeout -s KILL 120 ");
  ASSERT_NE(r.status, 137) << "the run did not end\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      Contains(r.err,
               "the address-space limit (ulimit -v) holds the stacks of fewer threads than CPUs: "
               "views render on the thread that draws them (LP_NUM_THREADS=0)"))
      << r.err;
  Image image;
  EXPECT_TRUE(ReadPng(out + "/view1_0000.png", image));
}

TEST(VlxhostViews, BadInputIsRefusedBeforeAnythingRuns) {
  vlxtest::ScratchDir dir("vlxhost_test");
  std::string manyViews = "[";  // one view more than a scene may open
  for (int i = 0; i <= 64; ++i) manyViews += std::string(i ? ", " : "") + "[1, \"VLX_openwin\"]";
  manyViews += "]";
  const struct {
    const char* what;
    const char* commands;
    const char* input;
    const char* error;  // after "<scene file>: "
  } cases[] = {
      {"no view yet", R"([[2, "VLX_openwin"]])", R"([[1, 1, {"key": "G"}]])",
       "input[0]: view 1 is not open at frame 1"},
      {"view never opened", R"([[1, "VLX_openwin"]])", R"([[1, 2, {"key": "G"}]])",
       "input[0]: view 2 is not open at frame 1"},
      {"view closed before", R"([[1, "VLX_openwin"]])",
       R"([[2, 1, {"key": "Z"}], [1, 1, {"close": true}]])",
       "input[0]: view 1 is not open at frame 2"},
      {"unknown key", R"([[1, "VLX_openwin"]])", R"([[1, 1, {"key": "Ctrl"}]])",
       "input[0][2].key: unknown key \"Ctrl\""},
      {"drag without steps", R"([[1, "VLX_openwin"]])",
       R"([[1, 1, {"drag": "left", "from": [1, 1], "steps": []}]])",
       "input[0][2].steps: a drag needs at least one step"},
      {"drag with another button", R"([[1, "VLX_openwin"]])",
       R"([[1, 1, {"drag": "x1", "from": [1, 1], "steps": [[2, 2]]}]])",
       "input[0][2].drag: expected"},
      {"unknown event", R"([[1, "VLX_openwin"]])", R"([[1, 1, {"tap": 1}]])",
       "input[0][2]: expected one of"},
      {"views count from 1", R"([[1, "VLX_openwin"]])", R"([[1, 0, {"key": "G"}]])",
       "input[0]: expected"},
      {"command nobody runs", R"([[1, "VLX_nope"]])", "[]",
       "commands: no loaded plug-in runs the command \"VLX_nope\""},
      {"more views than a scene may open", manyViews.c_str(), "[]",
       "commands[64]: a scene opens at most 64 views"},
      {"a size no window surface holds", R"([[1, "VLX_openwin"]])",
       R"([[1, 1, {"resize": [16385, 10]}]])",
       "input[0][2].resize: expected [width, height], integers in 0..16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.write(
        "scene.json",
        std::string(R"({"frames": {"start": 1, "end": 2}, "nodes": {}, "evaluate": [],)") +
            "\"commands\": " + c.commands + ", \"input\": " + c.input + "}");
    hosttest::RunResult r = RunVlxhost({"run", file, "--window-dump", dir.str() + "/out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, file + ": " + c.error)) << r.err;
    EXPECT_FALSE(Contains(r.err, "vlxhost: frame")) << "a refused scene ran";
    EXPECT_FALSE(std::ifstream(dir.str() + "/out/view1_0001.png").good());
  }
}
