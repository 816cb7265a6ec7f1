// VLX_Preview through the host: parameter decoding, the kept and released integrator, the
// picture request (rendered by the node itself, or taken from the first preview window's
// ray-marched frame) and its bad sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "display/preview_window.h"
#include "display/raymarcher.h"
#include "display/window_list.h"
#include "host_view.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "tests/nodes/host_log.h"
#include "win32gl/inspect.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore::mediums;
using namespace vlx::previewPorts;
using dravcore::camera_t;
using dravcore::COpenGLWindow_win32;
using dravcore::CRaymarcher;
using dravcore::CWindowsRefArray;
using dravcore::mediumStream_t;
using dravcore::vec3_t;

VLX_EXPORT CStatus VLX_Preview_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_Preview_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_Preview_Term(CRef& in_ctxt);

namespace {

using vlxtest::logged;

namespace fs = std::filesystem;

std::vector<int32_t> defaultInts() { return std::vector<int32_t>(11, 0); }
std::vector<float> defaultScalars() {
  std::vector<float> f(20, 0.0f);
  f[0] = 0.5f;    // step
  f[1] = 0.95f;   // growth 1 + 0.05^3
  f[6] = 1.0f;    // blur density
  f[16] = 0.0f;   // up (0, 0, 0): the camera is not aimed
  f[19] = 45.0f;  // field of view
  return f;
}

class PreviewNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_Preview_Register(registrar_->Sdk());
    node_ = std::make_unique<Host::NodeInstance>(
        "preview", *registrar_->FindNode("VLX_Preview"),
        Host::NodeCallbacks{VLX_Preview_Init, VLX_Preview_Evaluate, VLX_Preview_Term});
    ASSERT_TRUE(node_->Init().Succeeded());
    setColourMedium(glow_, create<mdVectorConstant_t>(1.0f, 0.5f, 0.25f));
    node_->SetInput(kPortEmission, Host::CustomPointer(&glow_));
    // One folder per test: ctest runs the tests of this file side by side.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(VLX_BINARY_DIR) / "test_output" / "display_preview_node" /
           (std::string(test->test_suite_name()) + "." + test->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    EXPECT_TRUE(node_->Term().Succeeded());
    EXPECT_EQ(CRaymarcher::instance().integrator, nullptr);
    EXPECT_TRUE(Host::GetFaults().empty());
  }
  int32_t evaluate(const std::vector<int32_t>& ints, const std::vector<float>& scalars) {
    node_->SetInput(kPortIntegers, Host::Array<int32_t>(ints));
    node_->SetInput(kPortScalars, Host::Array<float>(scalars));
    EXPECT_TRUE(node_->Evaluate(vlx::kStatusPort).Succeeded());
    return Host::ElementOf<int32_t>(node_->GetOutput(vlx::kStatusPort), 0, 0);
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  mediumStream_t glow_{mediumStream_t::kColour};
  fs::path dir_;
};

TEST_F(PreviewNode, DecodesTheParameterArrays) {
  CRaymarcher& rm = CRaymarcher::instance();
  struct row_t {
    const char* what;
    int intIndex;
    int32_t intValue;
    int scalarIndex;
    float scalarValue;
    bool gamma21;
    void (*check)(const dravcore::raymarchSettings_t&);
  };
  const row_t rows[] = {
      {"level 7 is 3", 1, 7, -1, 0, false, [](const auto& s) { EXPECT_EQ(s.level, 3); }},
      {"level -2 is 0", 1, -2, -1, 0, false, [](const auto& s) { EXPECT_EQ(s.level, 0); }},
      {"coarse skip", 2, 5, -1, 0, false, [](const auto& s) { EXPECT_EQ(s.coarseSkip, 1); }},
      {"step 0 is 0.01", -1, 0, 0, 0.0f, false, [](const auto& s) { EXPECT_FLOAT_EQ(s.step, 0.01f); }},
      {"step NaN is 0.01", -1, 0, 0, NAN, false, [](const auto& s) { EXPECT_FLOAT_EQ(s.step, 0.01f); }},
      {"growth 1", -1, 0, 1, 1.0f, false, [](const auto& s) { EXPECT_EQ(s.stepGrowth, 1.0f); }},
      {"growth 2", -1, 0, 1, 0.0f, false, [](const auto& s) { EXPECT_EQ(s.stepGrowth, 2.0f); }},
      {"blur offset", -1, 0, 4, 3.0f, false, [](const auto& s) { EXPECT_EQ(s.blurOffset, 1.0f); }},
      {"blur density 1/0", -1, 0, 6, 0.0f, false, [](const auto& s) { EXPECT_EQ(s.blurDensity, INFINITY); }},
      {"background", -1, 0, 8, 0.25f, false, [](const auto& s) { EXPECT_EQ(s.background.y, 0.25f); }},
      {"20 scalars: gamma 1", -1, 0, -1, 0, false, [](const auto& s) { EXPECT_EQ(s.gamma, 1.0f); }},
      {"21 scalars: gamma", -1, 0, -1, 0, true, [](const auto& s) { EXPECT_EQ(s.gamma, 2.2f); }},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<int32_t> ints = defaultInts();
    std::vector<float> scalars = defaultScalars();
    if (row.intIndex >= 0) ints[row.intIndex] = row.intValue;
    if (row.scalarIndex >= 0) scalars[row.scalarIndex] = row.scalarValue;
    if (row.gamma21) scalars.push_back(2.2f);
    EXPECT_EQ(evaluate(ints, scalars), 0);
    ASSERT_NE(rm.integrator, nullptr);
    row.check(rm.settings);
  }
}

TEST_F(PreviewNode, KeepsOrReleasesTheIntegrator) {
  CRaymarcher& rm = CRaymarcher::instance();
  evaluate(defaultInts(), defaultScalars());
  const auto* kept = rm.integrator;
  ASSERT_NE(kept, nullptr);

  // Too short arrays change nothing; each says so as an error, Status 1.
  for (const auto& [ints, scalars] : {std::pair<size_t, size_t>{10, 20}, {11, 19}}) {
    Host::ClearLog();
    EXPECT_EQ(evaluate(std::vector<int32_t>(ints, 0), std::vector<float>(scalars, 1.0f)), 1);
    EXPECT_TRUE(vlxtest::loggedError("[Node:Preview]: Too few parameters passed, nothing updated!"));
  }
  EXPECT_EQ(rm.integrator, kept);
  EXPECT_FALSE(logged("Invalid parameters"));

  // Parameters that are not arrays: a warning and the white view.
  node_->SetInput(kPortScalars, Host::Single<float>(1.0f));
  EXPECT_TRUE(node_->Evaluate(vlx::kStatusPort).Succeeded());
  EXPECT_EQ(rm.integrator, nullptr);
  EXPECT_TRUE(logged("[Node:Preview]: Invalid parameters passed!"));

  evaluate(defaultInts(), defaultScalars());
  EXPECT_NE(rm.integrator, nullptr);
  node_->SetInput(kPortBypass, Host::Single<bool>(true));
  EXPECT_TRUE(node_->Evaluate(vlx::kStatusPort).Succeeded());
  EXPECT_EQ(rm.integrator, nullptr);
}

TEST_F(PreviewNode, AnEmptyMediumRootReadsAsNull) {
  mediumStream_t empty(mediumStream_t::kColour);
  node_->SetInput(kPortEmission, Host::CustomPointer(&empty));
  node_->SetInput(kPortEyeAbs, Host::CustomPointer(&empty));
  node_->SetInput(kPortScatt, Host::CustomPointer(&glow_));
  node_->SetInput(kPortLht, Host::CustomPointer(&empty));
  evaluate(defaultInts(), defaultScalars());
  ASSERT_NE(CRaymarcher::instance().integrator, nullptr);
  EXPECT_TRUE(CRaymarcher::instance().integrator->isValid());
}

TEST_F(PreviewNode, WritesThePictureItRendersAndRefusesBadSizes) {
  CRaymarcher& rm = CRaymarcher::instance();
  node_->SetInput(kPortPictureFolder, Host::Single<CString>(CString((dir_ / "pics").string().c_str())));
  node_->SetInput(kPortPictureName, Host::Single<CString>(CString("shot_$F4")));
  std::vector<int32_t> ints = defaultInts();
  ints[3] = 1;   // render
  ints[4] = 12;  // frame
  ints[7] = 70;
  ints[8] = 30;
  ints[10] = 9;  // format clamped to 2, OpenEXR float
  std::vector<float> scalars = defaultScalars();
  scalars[19] = 0.0f;  // the all-zero field of view
  EXPECT_EQ(evaluate(ints, scalars), 0);
  EXPECT_TRUE(fs::exists(dir_ / "pics" / "shot_0012.exr"));
  EXPECT_EQ(rm.camera.width, 70);
  EXPECT_EQ(rm.camera.fov, 1.0);  // clamped, so the rays are finite

  ints[10] = -1;  // TGA
  scalars[19] = 500.0f;
  EXPECT_EQ(evaluate(ints, scalars), 0);
  EXPECT_EQ(fs::file_size(dir_ / "pics" / "shot_0012.tga"), 18u + 70u * 30u * 4u);
  EXPECT_EQ(rm.camera.fov, 179.0);

  for (const auto& size : {std::pair<int32_t, int32_t>{0, 30}, {70, 65536}, {-4, -4}}) {
    ints[7] = size.first;
    ints[8] = size.second;
    ints[4] = 13;
    Host::ClearLog();
    EXPECT_EQ(evaluate(ints, scalars), 1);
    EXPECT_TRUE(vlxtest::loggedError("[Node:Preview]: Invalid picture size"));
    EXPECT_FALSE(fs::exists(dir_ / "pics" / "shot_0013.tga"));
  }

  // An unwritable folder (a file stands in its way): status 1, the writer's error line.
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "blocked") << "x"; }
  node_->SetInput(kPortPictureFolder, Host::Single<CString>(CString((dir_ / "blocked" / "sub").string().c_str())));
  ints[7] = 8;
  ints[8] = 8;
  EXPECT_EQ(evaluate(ints, scalars), 1);
  EXPECT_TRUE(logged("[TGA IO]: Unable to open file for writing!"));

  // A picture asked for without a folder or a name: nothing written, an error line, status 1.
  for (const char* port : {"folder", "name"}) {
    SCOPED_TRACE(port);
    node_->SetInput(kPortPictureFolder, Host::Single<CString>(CString(port[0] == 'f' ? "" : dir_.string().c_str())));
    node_->SetInput(kPortPictureName, Host::Single<CString>(CString(port[0] == 'n' ? "" : "shot_$F4")));
    Host::ClearLog();
    EXPECT_EQ(evaluate(ints, scalars), 1);
    EXPECT_TRUE(vlxtest::loggedError("[Node:Preview]: No picture folder or name, no picture written!"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "shot_0013.tga"));
}

// The picture beside the preview windows: a host view with its context current on this
// thread (UI and evaluating thread at once, as the host serialises them), preview windows
// as its children, and a lit field seen from a camera the node aims.
class PreviewNodeWindows : public PreviewNode {
 protected:
  static constexpr int kWidth = 96, kHeight = 160;
  static constexpr size_t kImageRows = kHeight - 48;  // the HUD covers the rows above

  void SetUp() override {
    PreviewNode::SetUp();
    field_ = std::make_shared<dravcore::fieldGrid_t>();
    field_->resize(0.25f, -8, -8, -8, 16, 16, 16, 2);
    for (int64_t k = 0; k < 16; ++k)
      for (int64_t j = 0; j < 16; ++j)
        for (int64_t i = 0; i < 16; ++i) field_->at(i, j, k) = 0.02f * static_cast<float>((i * 7 + j * 3 + k) % 11);
    setColourMedium(glow_, create<md1FieldtoRGB_t>(field_, vec3_t<float>(1.5f, 0.7f, 0.2f)));
    setColourMedium(smoke_, create<md1FieldtoRGB_t>(field_, vec3_t<float>(0.8f, 1.0f, 1.2f)));
    node_->SetInput(kPortEyeAbs, Host::CustomPointer(&smoke_));
    node_->SetInput(kPortPictureFolder, Host::Single<CString>(CString((dir_ / "pics").string().c_str())));
    node_->SetInput(kPortPictureName, Host::Single<CString>(CString("shot_$F4")));
  }
  void TearDown() override {
    CWindowsRefArray::instance().windows.clear();
    windows_.clear();
    EXPECT_TRUE(host_.isCurrent());
    PreviewNode::TearDown();
  }
  COpenGLWindow_win32& open() {
    windows_.push_back(std::make_unique<COpenGLWindow_win32>(COpenGLWindow_win32::windowProcedure, host_.view));
    COpenGLWindow_win32& w = *windows_.back();
    EXPECT_TRUE(w.created());
    CWindowsRefArray::instance().windows[w.hwnd()] = &w;
    SetWindowPos(w.hwnd(), nullptr, 0, 0, kWidth, kHeight, 0);
    EXPECT_EQ(w.camera.width, kWidth);
    return w;
  }
  // Asks for a picture at frame `frame`: the window's size when width and height are 0, else that size.
  int32_t picture(int32_t frame, int32_t width, int32_t height) {
    std::vector<int32_t> ints = defaultInts();
    ints[3] = 1;
    ints[4] = frame;
    ints[7] = width;
    ints[8] = height;
    ints[9] = width == 0 ? 0 : 1;
    std::vector<float> scalars = defaultScalars();
    scalars[0] = 0.25f;
    const float view[9] = {0.5f, 0.8f, 12.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};  // eye, target, up
    std::copy(view, view + 9, scalars.begin() + 10);
    return evaluate(ints, scalars);
  }
  camera_t aimed(int32_t width, int32_t height) const {
    camera_t c;
    c.width = width;
    c.height = height;
    c.eye = {0.5f, 0.8f, 12.0f};
    c.target = {0.0, 0.0, 0.0};
    c.up = {0.0, 1.0, 0.0};
    c.fov = 45.0;
    return c;
  }
  // The TGA's pixels as R, G, B, A bytes, row 0 at the bottom (as the front buffer reads).
  std::vector<uint8_t> readPicture(int32_t frame, int32_t width, int32_t height) const {
    char name[32];
    std::snprintf(name, sizeof name, "shot_%04d.tga", frame);
    std::ifstream in(dir_ / "pics" / name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), 18u + static_cast<size_t>(width) * height * 4u) << name;
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4u, 0);
    for (size_t i = 0; i + 3 < rgba.size() && 18 + i + 3 < bytes.size(); i += 4) {
      rgba[i] = bytes[18 + i + 2];
      rgba[i + 1] = bytes[18 + i + 1];
      rgba[i + 2] = bytes[18 + i];
      rgba[i + 3] = bytes[18 + i + 3];
    }
    return rgba;
  }
  // Largest difference of the colour channels of a picture and a window's front buffer, in
  // the rows below the HUD's two lines.
  int differenceToWindow(const std::vector<uint8_t>& picture, HWND window) const {
    std::vector<uint8_t> shown;
    int w = 0, h = 0;
    EXPECT_TRUE(win32gl::readFrontBuffer(window, shown, w, h));
    EXPECT_EQ(shown.size(), picture.size());
    int worst = 0;
    for (size_t i = 0; i < picture.size() && i < shown.size(); ++i)
      if (i % 4 != 3 && i < kImageRows * kWidth * 4u)
        worst = std::max(worst, std::abs(int(picture[i]) - int(shown[i])));
    return worst;
  }
  // The picture a render of `camera` gives, as the TGA writer stores it.
  static std::vector<uint8_t> reference(const camera_t& camera) {
    CRaymarcher& rm = CRaymarcher::instance();
    EXPECT_TRUE(rm.render(camera));
    std::vector<uint8_t> rgba;
    const auto byte = [](float v) { return static_cast<uint8_t>(v > 0.0f ? (v < 1.0f ? v * 255.0f : 255.0f) : 0.0f); };
    for (int32_t y = 0; y < camera.height; ++y)
      for (int32_t x = 0; x < camera.width; ++x) {
        const dravcore::rgba_t& p = rm.rgba.data[y * rm.paddedWidth + x];
        rgba.insert(rgba.end(), {byte(p.r), byte(p.g), byte(p.b), byte(p.a)});
      }
    return rgba;
  }

  vlxtest::hostView host_;
  std::vector<std::unique_ptr<COpenGLWindow_win32>> windows_;
  std::shared_ptr<dravcore::fieldGrid_t> field_;
  mediumStream_t smoke_{mediumStream_t::kColour};
};

TEST_F(PreviewNodeWindows, TheFirstWindowsFrameIsThePictureWhenItShowsIt) {
  COpenGLWindow_win32& window = open();
  CRaymarcher& rm = CRaymarcher::instance();
  const struct {
    const char* what;
    int32_t mode;  // 1 the ray-march view
    uint8_t muted;
    int32_t width, height;  // 0 x 0: the window's size
    uint64_t renders;       // frames the ray-marcher renders in the evaluation
    bool windowFrame;       // the picture is the frame the window shows
  } cases[] = {
      {"ray-march view, the window's size", 1, 0, 0, 0, 1, true},
      {"ray-march view, the same size given", 1, 0, kWidth, kHeight, 1, true},
      {"GL view", 0, 0, 0, 0, 1, false},
      {"muted", 1, 1, 0, 0, 1, false},
      {"another size: the picture, then the window", 1, 0, 40, 24, 2, false},
  };
  int32_t frame = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window.renderMode = c.mode;
    window.muted = c.muted;
    const uint64_t before = rm.framesRendered, swaps = win32gl::swapCount(window.hwnd());
    EXPECT_EQ(picture(frame, c.width, c.height), 0);
    EXPECT_EQ(rm.framesRendered - before, c.renders);
    EXPECT_EQ(win32gl::swapCount(window.hwnd()) - swaps, c.mode == 1 && !c.muted ? 1u : 0u);
    EXPECT_TRUE(host_.isCurrent());
    const int32_t w = c.width ? c.width : kWidth, h = c.height ? c.height : kHeight;
    const std::vector<uint8_t> shot = readPicture(frame, w, h);
    if (c.windowFrame) {
      EXPECT_LE(differenceToWindow(shot, window.hwnd()), 1);
    }
    EXPECT_EQ(shot, reference(aimed(w, h)));
    ++frame;
  }
  window.muted = 0;
  // The picture has content: the field glows in its middle, the corners stay black.
  const std::vector<uint8_t> shot = readPicture(1, kWidth, kHeight);
  const size_t middle = ((kHeight / 2) * kWidth + kWidth / 2) * 4;
  EXPECT_GT(shot[middle], 50);
  EXPECT_EQ(shot[0] + shot[1] + shot[2] + shot[3], 0);
}

TEST_F(PreviewNodeWindows, WithTwoRayMarchWindowsThePictureFollowsTheFirst) {
  COpenGLWindow_win32& first = open();
  COpenGLWindow_win32& second = open();
  first.renderMode = second.renderMode = 1;
  second.camera = aimed(kWidth, kHeight);
  second.camera.eye = {12.0, 0.5, 0.0};  // seen from the side: a frame of its own
  CRaymarcher& rm = CRaymarcher::instance();
  const uint64_t before = rm.framesRendered;
  EXPECT_EQ(picture(7, 0, 0), 0);
  EXPECT_EQ(rm.framesRendered - before, 3u);  // both windows once, then the picture
  const std::vector<uint8_t> shot = readPicture(7, kWidth, kHeight);
  EXPECT_LE(differenceToWindow(shot, first.hwnd()), 1);
  EXPECT_GT(differenceToWindow(shot, second.hwnd()), 8);
  EXPECT_EQ(shot, reference(aimed(kWidth, kHeight)));
  EXPECT_TRUE(host_.isCurrent());
}

}  // namespace
