// Fuzz target of the scene readers: vlxhost's scene file (read from a file, then checked and
// built with no plug-ins) and vlxrender's scene (parsed from memory). Any input must give a
// result or a refusal with a message: never a crash, an exception out of the reader, a stack
// overflow or undefined behaviour.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory_file.h"
#include "mray_renderer.h"
#include "scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzutil::CMemoryFile input("scene_input");
  input.set(data, size);
  const std::string& path = input.path();
  using fuzzutil::require;
  {
    vlxhost::SceneErrors errors(path);
    vlxhost::Json doc;
    vlxhost::SceneHeader header;
    if (vlxhost::ReadSceneHeader(path, "/nonexistent", doc, header, errors)) {
      require(header.frames.start <= header.frames.end);
      require(header.frames.start >= INT32_MIN && header.frames.end <= INT32_MAX);
      vlxhost::Scene scene;
      vlxhost::BuildScene(doc, header, {}, scene, errors);
    } else {
      require(!errors.Empty());
    }
  }
  {
    mray::Scene scene;
    std::string error;
    if (!mray::parseScene(std::string(reinterpret_cast<const char*>(data), size), "fuzz", scene, error))
      require(!error.empty());
  }
  return 0;
}
