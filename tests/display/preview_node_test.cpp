// VLX_Preview through the host: parameter decoding, the kept and released integrator, the
// picture request (headless: rendered by the node itself) and its bad sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "display/raymarcher.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore::mediums;
using namespace vlx::previewPorts;
using dravcore::CRaymarcher;
using dravcore::mediumStream_t;

VLX_EXPORT CStatus VLX_Preview_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_Preview_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_Preview_Term(CRef& in_ctxt);

namespace {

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
    dir_ = fs::path(VLX_BINARY_DIR) / "test_output" / "display_preview_node";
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
  bool logged(const std::string& text) const {
    for (const auto& line : Host::GetLogEntries())
      if (line.text.find(text) != std::string::npos) return true;
    return false;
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

  // Too short arrays change nothing, silently.
  evaluate(std::vector<int32_t>(10, 0), defaultScalars());
  evaluate(defaultInts(), std::vector<float>(19, 1.0f));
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
    EXPECT_TRUE(logged("[Node:Preview]: Invalid picture size"));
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

  // No folder: nothing is asked for, nothing written, status 0.
  node_->SetInput(kPortPictureFolder, Host::Single<CString>(CString("")));
  EXPECT_EQ(evaluate(ints, scalars), 0);
}

}  // namespace
