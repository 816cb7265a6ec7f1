// vlxrender_makefog OUT.vdb [N] [GRID]: writes a fog volume for render examples and
// benchmarks: an N^3 float grid (default 128, grid "density", class fog volume) holding
// a soft ball of radius 1 around the origin with layered ripples, voxel size 2 / N.
//
// The grid is built and written by the fog library (make_fog_entry.h), opened after the check
// that the user may still start the threads OpenVDB's libraries start while they load, and
// under the load guard, as vlxhost and vlxrender load theirs.
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "make_fog_entry.h"
#include "tools/command_line/command_line.h"
#include "tools/load_guard/load_guard.h"
#include "tools/tool_start/library_folder.h"
#include "tools/tool_start/library_path.h"
#include "tools/tool_start/tool_start.h"

namespace {

const char kUsage[] =
    "usage: vlxrender_makefog OUT.vdb [N] [GRID]\n"
    "  writes OUT.vdb: an N^3 float grid GRID (default 128, \"density\", class fog volume) holding a soft\n"
    "  ball of radius 1 around the origin with layered ripples, voxel size 2 / N\n"
    "  exit 0 written, 1 the file could not be written, 2 a bad command line\n";

const char kTool[] = "vlxrender_makefog";
const char kFogLibrary[] = "libvlxrender_makefog_grid.so";

// Opens the fog library beside the program's folder under the load guard: its entry, or null
// after a line.
makeFogVolume_t openFogLibrary() {
  if (!vlxtools::enoughThreadsToLoad(kTool, "OpenVDB's libraries")) return nullptr;
  const std::string path = vlxtools::findLibrary(kTool, kFogLibrary, "");
  if (path.empty()) return nullptr;
  void* library;
  {
    const vlxtools::CLoadGuard guard(kTool, kFogLibrary, "the fog library or a library it links", 1);
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  const auto entry = library ? reinterpret_cast<makeFogVolume_t>(dlsym(library, VLX_MAKE_FOG_ENTRY)) : nullptr;
  if (!entry) {
    const char* why = dlerror();
    std::fprintf(stderr, "%s: %s\n", kTool,
                 vlxtools::cannotLoadText("fog library", path, why ? why : "no reason given").c_str());
  }
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  // A run stopped by a signal, or past the file-size limit, while it writes leaves no
  // temporary.
  vlxtools::startTool();
  // --help answers with the usage; an option it does not know, a missing OUT or a fourth
  // argument is refused with it, before anything is written.
  if (vlxtools::asksForHelp(argc, argv)) {
    std::printf("%s", kUsage);
    return 0;
  }
  for (int a = 1; a < argc; ++a) {
    // In N's place a '-' before a digit opens a number below the range, refused by N's line.
    const bool numberBelowZero = a == 2 && argv[a][0] == '-' && argv[a][1] >= '0' && argv[a][1] <= '9';
    if ((argv[a][0] == '-' && argv[a][1] != '\0' && !numberBelowZero) || a > 3) {
      vlxtools::sayUnexpectedArgument(kTool, argv[a]);
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (argc < 2) {
    std::fprintf(stderr, "vlxrender_makefog: no OUT.vdb: name the file to write\n%s", kUsage);
    return 2;
  }
  const std::string out = argv[1];
  // "-" reads as the standard output elsewhere; a .vdb goes to a file that is named.
  if (out == "-") {
    std::fprintf(stderr, "vlxrender_makefog: OUT must name a file, not -\n%s", kUsage);
    return 2;
  }
  if (out.empty()) {
    std::fprintf(stderr, "vlxrender_makefog: OUT must name a file, not \"\"\n%s", kUsage);
    return 2;
  }
  long long n = 128;
  // A whole number as written, of any size: one outside 4 to 2048 is refused by the range line.
  if (argc > 2 && !vlxtools::readWholeNumber(argv[2], LLONG_MIN, LLONG_MAX, n)) {
    const char* digits = argv[2] + (argv[2][0] == '-' ? 1 : 0);
    const bool whole = *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
    if (!whole) {
      std::fprintf(stderr, "vlxrender_makefog: N must be a whole number, not \"%s\"\n%s",
                   vlxtools::shownArgument(argv[2]).c_str(), kUsage);
      return 2;
    }
    n = 0;  // beyond a long long: outside the range
  }
  const std::string name = argc > 3 ? argv[3] : "density";
  // A grid named "" is no grid a reader can ask for by name.
  if (name.empty()) {
    std::fprintf(stderr, "vlxrender_makefog: GRID must name a grid, not \"\"\n%s", kUsage);
    return 2;
  }
  if (n < 4 || n > 2048) {
    std::fprintf(stderr, "vlxrender_makefog: N must be from 4 to 2048\n%s", kUsage);
    return 2;
  }
  const makeFogVolume_t makeFogVolume = openFogLibrary();
  return makeFogVolume ? makeFogVolume(out.c_str(), static_cast<int>(n), name.c_str()) : 1;
}
