// Fuzz target of the scene readers: vlxhost's scene file (read from a file, then checked and
// built with no plug-ins) and vlxrender's scene (parsed from memory). Any input must give a
// result or a refusal with a message: never a crash, an exception out of the reader, a stack
// overflow or undefined behaviour.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mray_renderer.h"
#include "scene.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The input as a file with a path, in memory.
std::string writeInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("scene_input", 0);
  require(fd >= 0);
  require(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    require(n > 0);
    done += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = writeInput(data, size);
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
