// vlxrender SCENE.json -o IMAGE [-o IMAGE ...] [-t THREADS] [-q] [--keep-going]
//
// Loads the shader library the scene names (libMRayVortalis.so by default), initialises
// every shader and instance, renders the scene on all threads and writes the image as
// EXR or PNG by extension, each through a temporary file renamed when complete. Progress
// and timings go to stderr. Exit status: see usage().
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core_system/process_limits.h"
#include "core_system/temporaries_in_flight.h"
#include "image_write.h"
#include "mray_renderer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vlxrender SCENE.json -o IMAGE.{exr,png} [-o IMAGE ...] [-t THREADS] [-q] [--keep-going]\n"
               "  -t THREADS    render threads (default: the scene's, else all hardware threads)\n"
               "  -q            no progress and no copy of the renderer log on stderr\n"
               "  --keep-going  a shader instance or field file that failed to load leaves the status 0\n"
               "Exit status: 0 done; 1 the scene or the shader library was refused, the image did not\n"
               "fit in memory, or an image could not be written; 2 usage; 3 the images were written,\n"
               "but a shader instance failed to initialise (a volume file missing or damaged, for\n"
               "instance) and was left out, or a field file of a packed volume did not load and that\n"
               "field rendered empty.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  dravcore::removeTemporariesOnTermination();  // SIGINT, SIGTERM: no image's temporary stays
  // Before the render threads and the shader library's pool allocate.
  dravcore::boundMallocArenas();
  std::string scenePath;
  std::vector<std::string> outputs;
  int threads = -1;
  bool quiet = false, keepGoing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) {
      outputs.push_back(argv[++i]);
    } else if (a == "-t" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end || n < 0 || n > 4096) {
        std::fprintf(stderr, "vlxrender: -t expects a thread count from 0 to 4096\n");
        return 2;
      }
      threads = static_cast<int>(n);
    } else if (a == "-q") {
      quiet = true;
    } else if (a == "--keep-going") {
      keepGoing = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] != '-' && scenePath.empty()) {
      scenePath = a;
    } else {
      std::fprintf(stderr, "vlxrender: unexpected argument \"%s\"\n", a.c_str());
      return usage();
    }
  }
  if (scenePath.empty() || outputs.empty()) return usage();
  mray::setLogEcho(!quiet);

  // An image that could not be written is known before the render.
  std::string error;
  for (const std::string& out : outputs) {
    if (!vlxrender::checkImagePath(out, error)) {
      std::fprintf(stderr, "vlxrender: %s\n", error.c_str());
      return 1;
    }
  }
  mray::Scene scene;
  if (!mray::loadScene(scenePath, scene, error)) {
    std::fprintf(stderr, "vlxrender: %s\n", error.c_str());
    return 1;
  }
  mray::Renderer renderer;
  if (!renderer.loadLibrary(scene.library, error)) {
    std::fprintf(stderr, "vlxrender: %s\n", error.c_str());
    return 1;
  }
  // The image is had before any shader starts: a size the memory cannot hold ends the run
  // with a line instead of an abort.
  std::vector<float> rgba;
  try {
    rgba.assign(static_cast<size_t>(scene.width) * static_cast<size_t>(scene.height) * 4, 0.0f);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vlxrender: not enough memory for a %dx%d image (%.0f MB)\n", scene.width, scene.height,
                 static_cast<double>(scene.width) * scene.height * 4 * sizeof(float) / (1024.0 * 1024.0));
    return 1;
  }
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  renderer.initShaders(scene);
  int failedInstances = 0;
  for (const mray::Instance& inst : scene.instances) failedInstances += inst.ok ? 0 : 1;
  // A packed volume keeps rendering without a field file that did not load; its init says
  // so with one line per file.
  int missingFields = 0;
  for (const std::string& line : mray::logLines())
    missingFields += line.find("[PackedVolumeShader]: Unable to load ") != std::string::npos ? 1 : 0;
  const auto t1 = clock::now();
  const int n = threads >= 0 ? threads : scene.threads;
  renderer.render(
      scene, rgba, n, quiet ? std::function<void(double)>() : [](double done) {
        std::fprintf(stderr, "\rvlxrender: %3d%%", static_cast<int>(done * 100.0 + 0.5));
        if (done >= 1.0) std::fputc('\n', stderr);
      });
  const auto t2 = clock::now();
  renderer.exitShaders(scene);
  const double initS = std::chrono::duration<double>(t1 - t0).count();
  const double renderS = std::chrono::duration<double>(t2 - t1).count();
  if (!quiet)
    std::fprintf(stderr, "vlxrender: %dx%d, init %.3f s, render %.3f s\n", scene.width, scene.height, initS, renderS);
  int status = 0;
  for (const std::string& out : outputs) {
    if (!vlxrender::writeImage(out, rgba, scene.width, scene.height, error)) {
      std::fprintf(stderr, "vlxrender: %s\n", error.c_str());
      status = 1;
    } else if (!quiet) {
      std::fprintf(stderr, "vlxrender: wrote %s\n", out.c_str());
    }
  }
  if (status == 0 && failedInstances > 0 && !keepGoing) {
    std::fprintf(stderr, "vlxrender: %d shader instance(s) failed to initialise\n", failedInstances);
    status = 3;
  }
  if (status != 1 && missingFields > 0 && !keepGoing) {
    std::fprintf(stderr, "vlxrender: %d field file(s) of packed volumes did not load; those fields rendered empty\n",
                 missingFields);
    status = 3;
  }
  return status;
}
