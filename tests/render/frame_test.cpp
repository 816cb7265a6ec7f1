// The shader library's frame: life cycle, user-pointer refusal, unresolved renderer
// functions and the log path.
#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "render_fixture.h"
#include "tests/common/run_command.h"

namespace {

using rtest::LoadedScene;
using rtest::logHas;
using rtest::withCamera;

// A scene whose one instance, index 0, is a VolumeShader. Tests that need any initialised instance
// share it.
const std::string kVolume =
    withCamera("\"shaders\": [{\"name\": \"v\", \"shader\": \"VolumeShader\", \"params\": {\"step\": 0.5}}]");

// Calls the shader-level init directly with no parameters. It must set the request flag to 1,
// leave user_ptr null and write nothing to the log, and exit must log nothing either.
TEST(ShaderFrame, ShaderLevelInitAsksForInstancesAndBuildsNothing) {
  mray::Renderer r;
  std::string error;
  ASSERT_TRUE(r.loadLibrary(rtest::libraryPath(), error)) << error;
  auto init = reinterpret_cast<miShaderInit>(r.entry("VLX_VolumeShader_mi_init"));
  auto exitFn = reinterpret_cast<miShaderExit>(r.entry("VLX_VolumeShader_mi_exit"));
  // Taken from another shader on purpose, so a second shader's version export is checked as well.
  auto version = reinterpret_cast<miShaderVersion>(r.entry("VLX_ReadVDBGridVector3_mi_version"));
  ASSERT_TRUE(init && exitFn && version);
  EXPECT_EQ(version(), 1);
  // Cleared here so the final check sees only what init and exit wrote.
  mray::clearLog();
  miFunction record{};
  miState state{};
  // A zeroed record behind state.shader lets the test read back any user_ptr that init would set.
  state.shader = &record;
  miBoolean request = 0;
  init(&state, nullptr, &request);
  EXPECT_EQ(request, 1);
  EXPECT_EQ(record.user_ptr, nullptr);
  exitFn(&state, nullptr);
  EXPECT_TRUE(mray::logLines().empty());
}

// The library carries exactly the seven shaders, each with its four entry points.
TEST(ShaderFrame, TheSevenShadersAndTheirEntryPoints) {
  const std::vector<std::string> shaders = {"VolumeShader",      "ReadFieldScalar",    "ReadFieldVector3",
                                            "ReadVDBGridScalar", "ReadVDBGridVector3", "Blackbody",
                                            "PackedVolumeShader"};
  mray::Renderer r;
  std::string error;
  ASSERT_TRUE(r.loadLibrary(rtest::libraryPath(), error)) << error;
  for (const std::string& shader : shaders) {
    SCOPED_TRACE(shader);
    for (const char* suffix : {"_mi", "_mi_init", "_mi_exit"}) EXPECT_NE(r.entry("VLX_" + shader + suffix), nullptr);
    auto version = reinterpret_cast<miShaderVersion>(r.entry("VLX_" + shader + "_mi_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 1);
  }
  // No other shader is exported: the dynamic symbols ending in "_mi_version" name these seven
  std::string symbols;
  // nm prints one defined dynamic symbol per line, with the name in the last field.
  ASSERT_EQ(vlxtest::runCommand("nm -D --defined-only " + rtest::libraryPath(), symbols), 0) << symbols;
  std::set<std::string> exported;
  std::istringstream lines(symbols);
  for (std::string line; std::getline(lines, line);) {
    // A line with no space gives rfind == npos, and npos + 1 wraps to 0, so the whole line is
    // taken as the name.
    const std::string name = line.substr(line.rfind(' ') + 1);
    const std::string tail = "_mi_version";
    // For example, "VLX_Blackbody_mi_version" yields "VLX_Blackbody". The strict size check skips
    // a symbol that is only "_mi_version".
    if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      exported.insert(name.substr(0, name.size() - tail.size()));
  }
  std::set<std::string> expected;
  for (const std::string& shader : shaders) expected.insert("VLX_" + shader);
  // Set equality fails both on an extra exported shader and on a missing one.
  EXPECT_EQ(exported, expected);
}

// With user pointers refused, init logs a FATAL, and main logs a WARNING and a FATAL. The colour
// passed in comes back unchanged.
TEST(ShaderFrame, RefusedUserPointerGivesTheFatalAndWarningLines) {
  mray::clearLog();
  mray::setRefuseUserPointer(true);
  {
    LoadedScene s(kVolume);
    miState st = s.renderer.makeState(s.scene, nullptr);
    st.dist = 1.0;
    st.dir = {1, 0, 0};
    miColor c = {0.1f, 0.2f, 0.3f, 0.4f};
    s.renderer.callMain(s.scene, 0, &c, st);
    EXPECT_EQ(c.r, 0.1f);
    EXPECT_EQ(c.a, 0.4f);
    s.scene.instances[0].initCalled = true;  // exit is called even though init built nothing
    s.exit();
  }
  mray::setRefuseUserPointer(false);
  EXPECT_TRUE(
      logHas("[VLX]:[FATAL][Mi:VolumeShader]: Unable to get user pointer on init!| "
             "file=vlxMiShader_volumeShader; line=333"));
  EXPECT_TRUE(logHas("[VLX]:[WARNING][Mi:VolumeShader]: Unable to get user pointer on current shader instance!"));
  EXPECT_TRUE(
      logHas("[VLX]:[FATAL][Mi:VolumeShader]: Unable to get user pointer on current shader instance!| "
             "file=vlxMiShader_volumeShader; line=353"));
}

// The library's renderer-function lookup is pointed at libz, which has no mi_query. Each main call
// must then print a dlsym failure to stderr and leave the colour untouched.
TEST(ShaderFrame, UnresolvedRendererFunctionIsReportedAtEveryCallAndNotCalled) {
  LoadedScene s(kVolume);
  auto setHandle = reinterpret_cast<miSetModuleHandleFn>(s.renderer.entry("miSetModuleHandle"));
  ASSERT_NE(setHandle, nullptr);
  void* other = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr);
  setHandle(other);
  miState st = s.renderer.makeState(s.scene, nullptr);
  miColor c = {0.5f, 0.5f, 0.5f, 0.5f};
  testing::internal::CaptureStderr();
  s.renderer.callMain(s.scene, 0, &c, st);
  // Called twice to show the failure is reported again rather than remembered after the first
  // call.
  s.renderer.callMain(s.scene, 0, &c, st);
  const std::string err = testing::internal::GetCapturedStderr();
  setHandle(mray::moduleHandle());
  dlclose(other);
  const std::string line = "dlsym failed on \"mi_query\"";
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(line, first + 1), std::string::npos) << "reported at every call";
  EXPECT_EQ(c.r, 0.5f);
  // Resolution works again after the renderer's own handle is handed back.
  st.dist = 0.0;
  EXPECT_EQ(s.renderer.callMain(s.scene, 0, &c, st), 1);
}

// A null module handle must be reported as "dl_handle null" rather than passed to a lookup, and
// main leaves the colour at 0.5.
TEST(ShaderFrame, NullModuleHandleIsReportedWithoutALookup) {
  LoadedScene s(kVolume);
  auto setHandle = reinterpret_cast<miSetModuleHandleFn>(s.renderer.entry("miSetModuleHandle"));
  setHandle(nullptr);
  miState st = s.renderer.makeState(s.scene, nullptr);
  miColor c = {0.5f, 0.5f, 0.5f, 0.5f};
  testing::internal::CaptureStderr();
  s.renderer.callMain(s.scene, 0, &c, st);
  const std::string err = testing::internal::GetCapturedStderr();
  setHandle(mray::moduleHandle());
  EXPECT_NE(err.find("DYNLOAD: dl_handle null"), std::string::npos) << err;
  EXPECT_EQ(c.r, 0.5f);
}

// The folder holds printf conversions. The error line must show the path exactly as given, so the
// message text must not be treated as a format.
TEST(ShaderFrame, PercentInAMessageReachesTheLogUnchanged) {
  mray::clearLog();
  LoadedScene s(
      rtest::withCamera("\"shaders\": [{\"name\": \"g\", \"shader\": \"ReadVDBGridScalar\", \"params\": "
                        "{\"folder\": \"/nonexistent/%s%d%n/\", \"file\": \"x\", \"grid\": \"d\"}}]"));
  EXPECT_TRUE(logHas("/nonexistent/%s%d%n/x.vdb")) << "missing-file error names the path verbatim";
  EXPECT_TRUE(logHas("[VLX]:[ERROR]"));
  EXPECT_EQ(mray::pinnedStrings(), 0);
}

}  // namespace
