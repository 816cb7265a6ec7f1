// vlxrender SCENE.json -o IMAGE [-o IMAGE ...] [-t THREADS] [-q] [--keep-going]
//
// Loads the shader library the scene names (libMRayVortalis.so by default), initialises
// every shader and instance, renders the scene on all threads and writes the image as
// EXR or PNG by extension, each through a temporary file renamed when complete. Progress
// and timings go to stderr. Exit status: see usage().
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core_system/cpu.h"
#include "core_system/process_limits.h"
#include "core_system/shown_text.h"
#include "image_write.h"
#include "mray_renderer.h"
#include "tools/command_line/command_line.h"
#include "tools/load_guard/load_guard.h"
#include "tools/tool_start/library_folder.h"
#include "tools/tool_start/library_path.h"
#include "tools/tool_start/tool_start.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitLeftOut = 3;

// What the command line asks for.
struct options_t {
  std::string scenePath;
  std::vector<std::string> outputs;
  int threads = -1;  // -1: the scene's
  bool quiet = false, keepGoing = false;
};

// What the render left out: shader instances that failed to initialise, and field files of
// packed volumes that did not load (those fields rendered empty).
struct leftOut_t {
  int instances = 0;
  int fields = 0;
};

// The usage on `to`: stdout when asked for, stderr after a bad command line.
int usage(FILE* to = stderr) {
  std::fprintf(to,
               "usage: vlxrender SCENE.json -o IMAGE.{exr,png} [-o IMAGE ...] [-t THREADS] [-q] [--keep-going]\n"
               "  -t THREADS    render threads (default: the scene's, else one per CPU the process may\n"
               "                run on; fewer where the address-space or the user's thread limit leaves\n"
               "                too few)\n"
               "  -q            no progress and no copy of the renderer log on stderr\n"
               "  --keep-going  a shader instance or field file that failed to load leaves the status 0\n"
               "  -h, --help    this text, anywhere on the line (status 0; nothing runs)\n"
               "Exit status: 0 done; 1 the scene or the shader library was refused (too few threads\n"
               "left under the user's thread limit to load it, for instance), the image did not fit\n"
               "in memory, or an image could not be written; 2 usage; 3 the images were written,\n"
               "but a shader instance failed to initialise (a volume file missing or damaged, for\n"
               "instance) and was left out, or a field file of a packed volume did not load and that\n"
               "field rendered empty.\n");
  return kExitUsage;
}

// Reads the command line into `opts`, each option by the tools' one rule (-o repeats, -t does
// not): kExitOk, or the exit code after a line and the usage.
int readArguments(int argc, char** argv, options_t& opts) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Every option vlxrender takes: a value equal to one of them is missing.
  const vlxtools::ToolOptions tool{"vlxrender", {"-o", "-t", "-q", "--keep-going"}};
  vlxtools::ValueOption outputs{"-o", "an image file name (.exr or .png)", true, true};
  vlxtools::ValueOption threads{"-t", "a thread count from 0 to 4096", false};
  for (size_t i = 0; i < args.size(); ++i) {
    const vlxtools::OptionRead read = vlxtools::readValueOption(tool, args, i, {&outputs, &threads});
    if (read == vlxtools::OptionRead::Refused) return usage();
    if (read == vlxtools::OptionRead::Taken) continue;
    const std::string& a = args[i];
    if (a == "-q") {
      opts.quiet = true;
    } else if (a == "--keep-going") {
      opts.keepGoing = true;
    } else if ((!a.empty() && a[0] == '-') || !opts.scenePath.empty()) {
      vlxtools::sayUnexpectedArgument("vlxrender", a.c_str());
      return usage();
    } else if (a.empty()) {
      std::fprintf(stderr, "vlxrender: SCENE.json needs a file name, not \"\"\n");
      return usage();
    } else {
      opts.scenePath = a;
    }
  }
  if (threads.given()) {
    long long n = 0;
    if (!vlxtools::readWholeNumber(threads.value().c_str(), 0, 4096, n)) {
      std::fprintf(stderr, "vlxrender: -t expects a thread count from 0 to 4096\n");
      return usage();
    }
    opts.threads = static_cast<int>(n);
  }
  opts.outputs = outputs.values;
  if (opts.scenePath.empty()) {
    std::fprintf(stderr, "vlxrender: no SCENE.json: name the scene to render\n");
    return usage();
  }
  if (opts.outputs.empty()) {
    std::fprintf(stderr, "vlxrender: no -o IMAGE: name the image file to write (.exr or .png)\n");
    return usage();
  }
  return kExitOk;
}

// A line on stderr, opened by the program's name, that holds paths or names from outside (the
// image writer's, the scene reader's, the renderer's): shown as every line shows outside text.
void sayShown(const std::string& text) { std::fprintf(stderr, "vlxrender: %s\n", dravcore::shownText(text).c_str()); }

// An image that could not be written is known before the render: kExitOk, or kExitFailed
// after its line.
int checkOutputs(const std::vector<std::string>& outputs) {
  std::string error;
  for (const std::string& out : outputs) {
    if (!vlxrender::checkImagePath(out, error)) {
      sayShown(error);
      return kExitFailed;
    }
  }
  return kExitOk;
}

// The scene, its shader library and the image's memory, had before any shader starts, so that
// a size the memory cannot hold ends the run with a line instead of an abort, and a library that
// cannot get its threads while it loads ends it with a line instead of a hang or an abort:
// kExitOk, or kExitFailed after its line.
int prepareRender(const std::string& scenePath, mray::Scene& scene, mray::Renderer& renderer,
                  std::vector<float>& rgba) {
  std::string error;
  if (!mray::loadScene(scenePath, scene, error)) {
    sayShown(error);
    return kExitFailed;
  }
  // A name alone is the lib folder's, found from the program itself: a run that cannot find it
  // is refused after libraryFolder's line. A path is the scene's folder's.
  const std::string library = vlxtools::findLibrary("vlxrender", scene.library, vlxtools::folderOfFile(scenePath));
  if (library.empty()) return kExitFailed;
  if (vlxtools::holdsNulByte(library)) {
    std::fprintf(stderr, "vlxrender: %s\n", vlxtools::nulByteText("shader library", library).c_str());
    return kExitFailed;
  }
  if (!vlxtools::enoughThreadsToLoad("vlxrender", "the shader library's libraries")) return kExitFailed;
  bool loaded;
  {
    const vlxtools::CLoadGuard guard("vlxrender", scene.library, "the shader library or a library it links",
                                     kExitFailed);
    loaded = renderer.loadLibrary(library, error);
  }
  if (!loaded) {
    // The renderer's words for a library the system did not load: "cannot load shader library
    // <path>: <dlerror>", whose reason names the path again; said once, as every tool says it.
    const std::string opening = "cannot load shader library " + library + ": ";
    if (error.compare(0, opening.size(), opening) == 0)
      error = vlxtools::cannotLoadText("shader library", library, error.substr(opening.size()));
    sayShown(error);
    return kExitFailed;
  }
  try {
    rgba.assign(static_cast<size_t>(scene.width) * static_cast<size_t>(scene.height) * 4, 0.0f);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vlxrender: not enough memory for a %dx%d image (%.0f MB)\n", scene.width, scene.height,
                 static_cast<double>(scene.width) * scene.height * 4 * sizeof(float) / (1024.0 * 1024.0));
    return kExitFailed;
  }
  return kExitOk;
}

// The threads to render on: `requested` (0: one per CPU the process may run on, as the pools
// count them), held as the pools are to the threads whose stacks fit in an eighth of the
// address-space limit (ulimit -v) and to a share of the threads the user may still start
// (ulimit -u), with one line when that cuts it.
int renderThreads(int requested) {
  const int64_t wanted = requested > 0 ? requested : dravcore::hardwareThreadCount();
  // The calling thread renders too; the others are started.
  const int64_t started = wanted - 1;
  int64_t allowed = dravcore::threadsWithinAddressSpace(started);
  const char* limit = "an eighth of the address-space limit (ulimit -v) for their stacks";
  const int64_t share = dravcore::threadShareForUser(0);
  if (share >= 0 && share < allowed) {
    allowed = share;
    limit = "the share of the threads the user may still start (ulimit -u)";
  }
  if (allowed >= started) return static_cast<int>(wanted);
  std::fprintf(stderr, "vlxrender: %lld render threads would take more than %s; the render runs on %lld thread%s\n",
               static_cast<long long>(wanted), limit, static_cast<long long>(allowed + 1), allowed == 0 ? "" : "s");
  return static_cast<int>(allowed + 1);
}

// Initialises the shaders, renders the scene into `rgba` and exits the shaders; returns what
// was left out.
leftOut_t render(const options_t& opts, mray::Scene& scene, mray::Renderer& renderer, std::vector<float>& rgba) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  renderer.initShaders(scene);
  leftOut_t leftOut;
  for (const mray::Instance& inst : scene.instances) leftOut.instances += inst.ok ? 0 : 1;
  // A packed volume keeps rendering without a field file that did not load; its init says
  // so with one line per file.
  for (const std::string& line : mray::logLines())
    leftOut.fields += line.find("[PackedVolumeShader]: Unable to load ") != std::string::npos ? 1 : 0;
  const auto t1 = clock::now();
  const int n = renderThreads(opts.threads >= 0 ? opts.threads : scene.threads);
  renderer.render(
      scene, rgba, n, opts.quiet ? std::function<void(double)>() : [](double done) {
        std::fprintf(stderr, "\rvlxrender: %3d%%", static_cast<int>(done * 100.0 + 0.5));
        if (done >= 1.0) std::fputc('\n', stderr);
      });
  const auto t2 = clock::now();
  renderer.exitShaders(scene);
  const double initS = std::chrono::duration<double>(t1 - t0).count();
  const double renderS = std::chrono::duration<double>(t2 - t1).count();
  if (!opts.quiet)
    std::fprintf(stderr, "vlxrender: %dx%d, init %.3f s, render %.3f s\n", scene.width, scene.height, initS, renderS);
  return leftOut;
}

// Writes the image to every output: kExitOk, or kExitFailed after a line for each that failed.
int writeImages(const options_t& opts, const mray::Scene& scene, const std::vector<float>& rgba) {
  int status = kExitOk;
  std::string error;
  for (const std::string& out : opts.outputs) {
    if (!vlxrender::writeImage(out, rgba, scene.width, scene.height, error)) {
      sayShown(error);
      status = kExitFailed;
    } else if (!opts.quiet) {
      sayShown("wrote " + out);
    }
  }
  return status;
}

// The run's status after the writes: kExitLeftOut with a line for what was left out, unless
// --keep-going.
int finalStatus(int written, const leftOut_t& leftOut, bool keepGoing) {
  int status = written;
  if (status == kExitOk && leftOut.instances > 0 && !keepGoing) {
    std::fprintf(stderr, "vlxrender: %d shader instance(s) failed to initialise\n", leftOut.instances);
    status = kExitLeftOut;
  }
  if (status != kExitFailed && leftOut.fields > 0 && !keepGoing) {
    std::fprintf(stderr, "vlxrender: %d field file(s) of packed volumes did not load; those fields rendered empty\n",
                 leftOut.fields);
    status = kExitLeftOut;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // No image's temporary stays after a signal or a write past the file-size limit; malloc's
  // arenas are bounded before the render threads and the shader library's pool allocate.
  vlxtools::startTool();
  if (vlxtools::asksForHelp(argc, argv)) {
    usage(stdout);
    return kExitOk;
  }
  options_t opts;
  if (const int code = readArguments(argc, argv, opts); code != kExitOk) return code;
  mray::setLogEcho(!opts.quiet);
  if (const int code = checkOutputs(opts.outputs); code != kExitOk) return code;
  mray::Scene scene;
  mray::Renderer renderer;
  std::vector<float> rgba;
  if (const int code = prepareRender(opts.scenePath, scene, renderer, rgba); code != kExitOk) return code;
  const leftOut_t leftOut = render(opts, scene, renderer, rgba);
  return finalStatus(writeImages(opts, scene, rgba), leftOut, opts.keepGoing);
}
