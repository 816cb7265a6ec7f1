// The display nodes in a preview window as the host runs them: the window lists itself,
// the nodes redraw it when they evaluate. What Bypass leaves on screen, and what the Z key
// frames of a slice.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "display/draw_registry.h"
#include "display/preview_window.h"
#include "display/window_list.h"
#include "display_node_callbacks.h"
#include "host_view.h"
#include "math/field_stream.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"
#include "win32gl/inspect.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore;

namespace {

// Ports used here.
constexpr uint32_t kScalarBypass = 1, kScalarExclusive = 2, kScalarAxis = 6, kScalarPosition = 7, kScalarWorld = 8,
                   kScalarStat = 9, kScalarRuler = 10, kScalarBox = 11;
constexpr uint32_t kVectorBypass = 3, kVectorExclusive = 4, kVectorAxis = 9;
constexpr uint32_t kSdfBypass = 1, kSdfExclusive = 2;
// Evaluating this output port runs a node, and its first element is the node's status.
constexpr uint32_t kStatus = 200;

class DisplayWindow : public ::testing::Test {
 protected:
  vlxtest::hostView host;
  std::unique_ptr<COpenGLWindow_win32> window;
  std::unique_ptr<Host::Registrar> registrar;
  fieldStream_t fields[3];
  sdfStream_t sdf;

  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    // The three display node types are registered, so node() can find their definitions by type
    // name.
    registrar = std::make_unique<Host::Registrar>("/plugins/");
    VLX_DisplayScalarSlice_Register(registrar->Sdk());
    VLX_DisplayVectorSlice_Register(registrar->Sdk());
    VLX_DisplaySDF_Register(registrar->Sdk());
    window = std::make_unique<COpenGLWindow_win32>(COpenGLWindow_win32::windowProcedure, host.view);
    ASSERT_TRUE(window->created());
    // The window is listed under its handle, so messages sent to it, such as the Z key below,
    // reach this object.
    CWindowsRefArray::instance().windows[window->hwnd()] = window.get();
    // Fields of 8^3 voxels of 0.5 from the origin; the camera looks down z at their middle.
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(fields[c].field->resize(0.5f, 0, 0, 0, 8, 8, 8, 2));
      // The values cycle 0, 0.1, ... 0.9 over the voxels, so a slice is never one flat colour.
      for (int64_t i = 0; i < fields[c].field->topology.count; ++i) fields[c].field->data[i] = 0.1f * (i % 10);
    }
    sdf.pools.emplace_back();
    CDataField3D<float>& d = sdf.pools.back().distance;
    ASSERT_TRUE(d.resize(0.5f, 0, 0, 0, 8, 8, 8, 2));
    for (int64_t k = 0; k < 8; ++k)
      for (int64_t j = 0; j < 8; ++j)
        for (int64_t i = 0; i < 8; ++i) d.at(i, j, k) = 1.5f - 0.5f * std::hypot(i - 3.5f, j - 3.5f, k - 3.5f);
    // 1.75 is the middle of the voxel-centre span 0 to 3.5 (8 voxels of 0.5).
    window->camera.eye = {1.75, 1.75, 8.0};
    window->camera.target = {1.75, 1.75, 1.75};
  }
  void TearDown() override {
    // The list is emptied before the window is destroyed, so it never holds the handle of a freed
    // window.
    CWindowsRefArray::instance().windows.clear();
    window.reset();
    // The registry is one shared instance, so the items registered from this test's stack are
    // dropped along with any isolation.
    CGLDrawRegistry::instance().items.clear();
    CGLDrawRegistry::instance().isolated = nullptr;
  }

  // Builds an instance of a registered type with that type's callbacks and runs its Init.
  std::unique_ptr<Host::NodeInstance> node(const std::string& type) {
    auto n =
        std::make_unique<Host::NodeInstance>(type, *registrar->FindNode(type), vlxtest::displayNodeCallbacks(type));
    EXPECT_TRUE(n->Init().Succeeded());
    return n;
  }
  // Evaluating the status port runs the node. The result is -1 if evaluation fails, else element 0
  // of the output.
  static int32_t status(Host::NodeInstance& n) {
    if (!n.Evaluate(kStatus).Succeeded()) return -1;
    return Host::ElementOf<int32_t>(n.GetOutput(kStatus), 0, 0);
  }
  // Reads the window's front buffer, which is what is on screen now.
  std::vector<uint8_t> shown() const {
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    EXPECT_TRUE(win32gl::readFrontBuffer(window->hwnd(), rgba, w, h));
    return rgba;
  }
};

TEST_F(DisplayWindow, BypassRestoresTheFrameShownBeforeTheNodeRan) {
  // Another item on screen, hidden while a node isolates its own.
  CGLBBox other;
  // The green box lies partly in view, so hiding it while a node isolates its own item shows on
  // screen.
  other.boxes.push_back({{-1.0f, -1.0f, 0.0f}, {0.5f, 4.0f, 0.0f}});
  other.filled = 1;
  other.colour[1] = 1.0f;
  CGLDrawRegistry::instance().registerItem(&other);

  struct case_t {
    const char* type;
    uint32_t bypass, exclusive, axis;  // axis: 0 for the SDF display, which has none
    std::vector<uint32_t> streams;     // connected component ports
  };
  const case_t cases[] = {
      {"VLX_DisplayScalarSlice", kScalarBypass, kScalarExclusive, kScalarAxis, {0}},
      {"VLX_DisplayVectorSlice", kVectorBypass, kVectorExclusive, kVectorAxis, {0, 1, 2}},
      {"VLX_DisplaySDF", kSdfBypass, kSdfExclusive, 0, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.type);
    // The frame to compare against is taken after a redraw, so it is what bypass has to bring
    // back.
    window->redraw(true, false);
    const std::vector<uint8_t> before = shown();
    auto n = node(c.type);
    for (uint32_t p : c.streams) n->SetInput(p, Host::CustomPointer(&fields[p]));
    // The SDF display takes its stream on port 0.
    if (c.streams.empty()) n->SetInput(0, Host::CustomPointer(&sdf));
    if (c.axis) n->SetInput(c.axis, Host::Single<int32_t>(2));  // facing the camera
    for (bool exclusive : {false, true}) {
      n->SetInput(c.bypass, Host::Single(false));
      n->SetInput(c.exclusive, Host::Single(exclusive));
      ASSERT_EQ(status(*n), 0);
      // With bypass off, an evaluation must change the screen, whether the node isolates its item
      // or not.
      EXPECT_NE(shown(), before) << "exclusive " << exclusive;
      n->SetInput(c.bypass, Host::Single(true));
      ASSERT_EQ(status(*n), 0);
      // Turning bypass on and evaluating again must give back the exact frame from before the node
      // ran.
      EXPECT_TRUE(shown() == before) << "exclusive " << exclusive;
    }
    EXPECT_TRUE(n->Term().Succeeded());
  }
}

TEST_F(DisplayWindow, ZOnAFlatSliceAwayFromTheOriginResetsUnlessItsLabelHasText) {
  // A z slice at 2.2 through the voxel centres 0 .. 3.5; with ShowStat its label sits
  // 5 units below the first vertex on every axis, and the box around both is framed.
  for (bool stat : {false, true}) {
    SCOPED_TRACE(stat ? "ShowStat" : "no label");
    auto n = node("VLX_DisplayScalarSlice");
    n->SetInput(0, Host::CustomPointer(&fields[0]));
    n->SetInput(kScalarAxis, Host::Single<int32_t>(7));
    n->SetInput(kScalarPosition, Host::Single(2.2f));
    n->SetInput(kScalarWorld, Host::Single(true));
    n->SetInput(kScalarBox, Host::Single(false));
    n->SetInput(kScalarRuler, Host::Single(false));
    n->SetInput(kScalarStat, Host::Single(stat));
    ASSERT_EQ(status(*n), 0);
    // The camera is moved off home before Z, so a reset to home can be told apart.
    window->camera.eye = {1.0, 2.0, 30.0};
    window->camera.target = {1.0, 2.0, 0.0};
    // The Z key goes in as a key-down message through the window's procedure.
    SendMessageW(window->hwnd(), WM_KEYDOWN, 'Z', 0);
    if (!stat) {
      // Without a label, Z on this slice at 2.2, away from the origin, puts the camera back at
      // home.
      EXPECT_EQ(window->camera.eye, window->camera.homeEye);
      EXPECT_EQ(window->camera.target, window->camera.homeTarget);
    } else {
      // With the label the framed box runs from (-5, -5, -2.8) to (3.5, 3.5, 2.2). The target goes
      // to its centre (-0.75, -0.75, -0.3), and the eye sits 1.5 × |hi - lo| = 1.5 × 13.019 =
      // 19.53 from it.
      const vec3_t<double> lo(-5.0, -5.0, 2.2f - 5.0f), hi(3.5, 3.5, 2.2f);
      const vec3_t<double> centre = (lo + hi) * 0.5;
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(window->camera.target[a], centre[a], 1e-6) << a;
      EXPECT_NEAR(length(window->camera.eye - window->camera.target), 1.5 * length(hi - lo), 1e-5);
    }
    EXPECT_TRUE(n->Term().Succeeded());
  }
}

}  // namespace
