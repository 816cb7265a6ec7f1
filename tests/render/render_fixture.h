// Shared helpers of the render tests: the shader library loaded through the renderer
// stand-in, scenes from JSON text, and fixture files in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "mray_renderer.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/vdb_fixture.h"

namespace rtest {

inline std::string libraryPath() { return std::string(VLX_BINARY_DIR) + "/lib/libMRayVortalis.so"; }
// The same shaders built into a library of the tests alone, which also exports
// vlxSetRenderSampleBudget (tests/render/hooks).
inline std::string hooksLibraryPath() { return std::string(VLX_BINARY_DIR) + "/lib/libMRayVortalisTestHooks.so"; }

// A scratch folder per test program run (removed when the program ends), with a trailing '/'.
inline const std::string& scratchDir() {
  static const vlxtest::ScratchDir dir("render_test");
  static const std::string path = dir.str() + "/";
  return path;
}

// A scene parsed from JSON (the camera is added when missing), its library (the shipped one
// unless told) loaded and its shaders initialised; exit runs when it goes away.
struct LoadedScene {
  mray::Scene scene;
  mray::Renderer renderer;
  bool exited = false;

  explicit LoadedScene(const std::string& json, const std::string& library = libraryPath()) {
    std::string error;
    if (!mray::parseScene(json, "test", scene, error)) {
      ADD_FAILURE() << error;
      return;
    }
    if (!renderer.loadLibrary(library, error)) ADD_FAILURE() << error;
    renderer.initShaders(scene);
  }
  ~LoadedScene() { exit(); }
  void exit() {
    if (!exited) renderer.exitShaders(scene);
    exited = true;
  }
  int index(const std::string& name) const {
    for (size_t i = 0; i < scene.instances.size(); ++i)
      if (scene.instances[i].name == name) return static_cast<int>(i);
    return -1;
  }
  // Runs an instance's main at `point` (internal space) with the object (if any) as context.
  template <typename R>
  R eval(const std::string& name, miVector point, const mray::Object* object = nullptr) {
    miState s = renderer.makeState(scene, object);
    s.point = point;
    R result{};
    renderer.callMain(scene, index(name), &result, s);
    return result;
  }
};

inline std::string withCamera(const std::string& body) {
  return "{\"camera\": {\"position\": [0, 0, 5], \"lookAt\": [0, 0, 0]}, " + body + "}";
}

inline bool logHas(const std::string& text) {
  for (const std::string& l : mray::logLines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// A fog ball of density 1 and radius 14 voxels of 1/16 around the origin, named `name`.
inline vlxtest::vdbFloatGrid_t fogBall(const std::string& name) {
  vlxtest::vdbFloatGrid_t g;
  g.name = name;
  g.voxelSize = 1.0 / 16;
  g.lo = {-16, -16, -16};
  g.hi = {16, 16, 16};
  g.voxel = [](int i, int j, int k) -> std::optional<float> {
    if (i * i + j * j + k * k < 14 * 14) return 1.0f;
    return std::nullopt;
  };
  return g;
}

struct run_t {
  int status = -1;
  std::string output;
};

// Runs vlxrender with `args` (quoted by the caller) after `prefix` shell commands, through
// the program `wrapper` when one is given (setpriv, for instance); quiet unless `withLog` (the
// renderer's log lines then come in the output, after their level).
inline run_t runVlxrender(const std::string& args, const std::string& prefix = "", const std::string& wrapper = "",
                          bool withLog = false) {
  const std::string command =
      prefix + "exec " + wrapper + " '" VLXRENDER_EXE "' " + args + (withLog ? "" : " -q") + " 2>&1";
  run_t r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

}  // namespace rtest
