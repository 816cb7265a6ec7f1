// vlxrender end to end: its exit status tells when a volume was left out or an image could
// not be written, images replace older ones only when complete, and hostile scene files are
// refused naming the file. The machine's limits (threads refused, the user's thread limit, the
// file-size limit) are tabled for vlxrender and vlxrender_makefog alike.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mediums/medium_packer.h"
#include "render_fixture.h"
#include "tests/common/at_once.h"
#include "tests/common/other_user.h"
#include "tests/common/run_command.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/vdb_fixture.h"

namespace {

using rtest::run_t;
using rtest::runVlxrender;

std::string writeText(const std::string& name, const std::string& text) {
  const std::string path = rtest::scratchDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small fog box whose density comes from a grid file that does not exist.
std::string missingVolumeScene() {
  return R"({"image": {"width": 16, "height": 12},
    "camera": {"position": [0, 0, 4], "lookAt": [0, 0, 0], "up": [0, 1, 0], "fov": 40},
    "shaders": [
      {"name": "density", "shader": "ReadVDBGridScalar",
       "params": {"frame": 1, "folder": ")" +
         rtest::scratchDir() + R"(", "file": "no_such_fog", "grid": "density"}},
      {"name": "fog", "shader": "VolumeShader", "params": {"step": 0.1, "extinction": {"bind": "density"}}}],
    "objects": [{"name": "box", "min": [-1, -1, -1], "max": [1, 1, 1], "volume": "fog"}]})";
}

}  // namespace

TEST(VlxrenderCli, AVolumeLeftOutFailsTheRunUnlessAskedToKeepGoing) {
  const std::string scene = writeText("missing_volume.json", missingVolumeScene());
  const std::string image = rtest::scratchDir() + "missing_volume.png";
  run_t r = runVlxrender("'" + scene + "' -o '" + image + "'");
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("1 shader instance(s) failed to initialise"), std::string::npos) << r.output;
  struct stat st;
  EXPECT_EQ(::stat(image.c_str(), &st), 0) << "the image is still written";

  r = runVlxrender("'" + scene + "' -o '" + image + "' --keep-going");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(VlxrenderCli, APackedShaderThatCannotReadItsFileFailsTheRun) {
  namespace md = dravcore::mediums;
  const md::mdVectorBase_t* graphs[md::kPackedGraphs] = {};
  md::byteBuffer_t bytes;
  ASSERT_TRUE(md::buildPackedFile(bytes, md::packedHeader_t(), "$FIELDNAME", graphs));
  writeText("cut_1.vlx1sh", std::string(reinterpret_cast<const char*>(bytes.data), bytes.size / 2));
  writeText("empty_1.vlx1sh", "");
  for (const char* name : {"absent", "empty", "cut"}) {
    SCOPED_TRACE(name);
    const std::string scene =
        writeText("packed.json", R"({"image": {"width": 8, "height": 6},
      "camera": {"position": [0, 0, 4], "lookAt": [0, 0, 0], "fov": 40},
      "shaders": [{"name": "p", "shader": "PackedVolumeShader",
                   "params": {"step": 0.1, "frame": 1, "folder": ")" +
                                     rtest::scratchDir() + R"(", "fileName": ")" + name + R"(_$F"}}],
      "objects": [{"min": [-1, -1, -1], "max": [1, 1, 1], "volume": "p"}]})");
    const std::string image = rtest::scratchDir() + "packed.png";
    const run_t r = runVlxrender("'" + scene + "' -o '" + image + "'");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("1 shader instance(s) failed to initialise"), std::string::npos) << r.output;
  }
}

TEST(VlxrenderCli, AnImageThatCannotBeWrittenFailsAndLeavesTheOlderOne) {
  const std::string scene = writeText("write_fail.json", missingVolumeScene());
  const std::string image = rtest::scratchDir() + "older.exr";
  writeText("older.exr", "older image");
  // Files of the renderer cannot grow at all: the EXR write fails, as on a full disk.
  const run_t r = runVlxrender("'" + scene + "' -o '" + image + "' --keep-going", "trap '' XFSZ; ulimit -f 0; ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(readText(image), "older image");
  EXPECT_EQ(runVlxrender("'" + scene + "' -o /no/such/folder/image.png --keep-going").status, 1);
  for (const auto& e : std::filesystem::directory_iterator(rtest::scratchDir()))
    EXPECT_EQ(e.path().filename().string().find("older.exr.tmp"), std::string::npos) << "temporary left behind";
}

// vlxrender stopped by SIGTERM, SIGINT, SIGHUP or SIGQUIT while it writes its image (held at
// the rename): the image's temporary goes and vlxrender ends by the signal; started under
// nohup it keeps SIGHUP ignored.
TEST(VlxrenderCli, ARenderStoppedMidWriteLeavesNoTemporaryAndEndsByTheSignal) {
  const std::string scene = writeText("stopped.json", missingVolumeScene());
  for (const vlxtest::stopCase_t& c : vlxtest::stopCases()) {
    SCOPED_TRACE(c.name);
    vlxtest::ScratchDir out("render_stopped");
    const vlxtest::heldRun_t r =
        vlxtest::runHeldAtRename(std::string("exec ") + c.before + "'" VLXRENDER_EXE "' '" + scene + "' -o '" +
                                     out.file("stopped.png") + "' -q --keep-going",
                                 VLX_RENAME_HOLD, c.signals);
    ASSERT_TRUE(r.held) << r.output;
    ASSERT_TRUE(r.ended) << r.output;
    EXPECT_EQ(r.hangupIgnored, *c.before != '\0');
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.endsBy) << "status " << r.status << "\n" << r.output;
    EXPECT_EQ(out.entries(), std::vector<std::string>{});
  }
}

// Links planted in the output folder are never written through: not at the temporary names
// the renderer draws (its random source preloaded with the known sequence of
// tests/core/getrandom_sequence.h; the shell's id is the renderer's after exec), not at the
// image's name, which is refused with a line.
TEST(VlxrenderCli, LinksInTheOutputFolderAreNotFollowed) {
  const std::string scene = writeText("links.json", missingVolumeScene());
  const std::string victim = writeText("victim.txt", "victim");
  const std::string image = rtest::scratchDir() + "linked.png";
  std::filesystem::remove(image);
  std::string plant = "export LD_PRELOAD='" VLX_GETRANDOM_SEQUENCE
                      "' ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"; "
                      "for c in";
  for (const char c : std::string("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    plant += " " + std::string(12, c);
  plant += "; do ln -s '" + victim + "' '" + image + ".tmp'$$_$c; done; ";
  run_t r = runVlxrender("'" + scene + "' -o '" + image + "' --keep-going", plant);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readText(victim), "victim");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(image)));
  size_t links = 0;
  for (const auto& e : std::filesystem::directory_iterator(rtest::scratchDir()))
    links += e.path().filename().string().rfind("linked.png.tmp", 0) == 0 && e.is_symlink() ? 1 : 0;
  EXPECT_EQ(links, 62u);

  const std::string linked = rtest::scratchDir() + "linked_final.png";
  std::filesystem::remove(linked);
  std::filesystem::create_symlink(victim, linked);
  r = runVlxrender("'" + scene + "' -o '" + linked + "' --keep-going");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(linked + " is a symbolic link; only a regular file is replaced"), std::string::npos)
      << r.output;
  EXPECT_EQ(readText(victim), "victim");
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
}

// An image the memory cannot hold (16384 x 16384 RGBA floats is 4 GiB; the address space is
// held to 1.5 GB) ends the run with one line and status 1, before any shader runs.
TEST(VlxrenderCli, AnImageBeyondTheMemoryIsALineAndStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not run under an address-space limit";
#endif
  std::string text = missingVolumeScene();
  const std::string small = "\"width\": 16, \"height\": 12";
  text.replace(text.find(small), small.size(), "\"width\": 16384, \"height\": 16384");
  const std::string scene = writeText("huge.json", text);
  const std::string image = rtest::scratchDir() + "huge.png";
  const run_t r = runVlxrender("'" + scene + "' -o '" + image + "'", "ulimit -v 1500000; ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("vlxrender: not enough memory for a 16384x16384 image (4096 MB)"), std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(image));
}

// A grid whose tree is above the memory limit is left out before it is read; the same scene
// renders under the machine's limit. The tree is what the file's topology describes, also when
// the file is a tenth of it (Blosc, no statistics).
TEST(VlxrenderCli, AGridAboveTheMemoryLimitIsLeftOutWithTheLimitsLine) {
  for (const bool small : {false, true}) {
    SCOPED_TRACE(small ? "a uniform grid, Blosc, no statistics" : "distinct values, with statistics");
    vlxtest::vdbFloatGrid_t grid;
    grid.name = "density";
    grid.voxelSize = 1.0 / 48;
    grid.hi = {96, 96, 96};  // 1728 leaves: a tree of about 4 MiB
    grid.voxel = [small](int i, int j, int k) -> std::optional<float> {
      return small ? 0.5f : 0.001f * float(i + j + k);
    };
    const std::string path = rtest::scratchDir() + "dense_fog.vdb";
    vlxtest::writeVdbFloatGrids(
        path, {grid},
        small ? vlxtest::vdbCompression_t::kBloscWithoutStatistics : vlxtest::vdbCompression_t::kLibraryDefault);
    if (small) {
      ASSERT_LT(std::filesystem::file_size(path), uintmax_t(1) << 20);
    }
    std::string text = missingVolumeScene();
    const std::string missing = "no_such_fog";
    text.replace(text.find(missing), missing.size(), "dense_fog");
    const std::string scene = writeText("dense_fog.json", text);
    const std::string image = rtest::scratchDir() + "dense_fog.png";

    run_t r = runVlxrender("'" + scene + "' -o '" + image + "'", "VLX_MEMORY_LIMIT=1 ", "", true);
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("\"density\" (ReadVDBGridScalar): init failed"), std::string::npos) << r.output;
    // The limit's line, with what the tree needs (its leaves' values alone are 3.4 MiB) and the
    // file and grid it is needed for.
    std::smatch need;
    ASSERT_TRUE(std::regex_search(r.output, need,
                                  std::regex("\\[VLX\\]:\\[ReadVDBGridScalar\\]: One evaluation needs ([0-9]+) MiB, "
                                             "above the memory limit of 1 MiB \\(VLX_MEMORY_LIMIT\\)! "
                                             "\\(the file [^ ]*/dense_fog\\.vdb, grid \"density\"\\)\n")))
        << r.output;
    EXPECT_GE(std::stoi(need[1]), 4) << r.output;
    r = runVlxrender("'" + scene + "' -o '" + image + "'");
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// Render threads start within the process's limits, as the pools do: 64 asked for under an
// address-space limit that holds stacks for a few gives one line and the picture of a render
// on every thread, where their stacks alone would take the limit.
TEST(VlxrenderCli, RenderThreadsStartWithinTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  vlxtest::writeVdbFloatGrids(rtest::scratchDir() + "thread_ball.vdb", {rtest::fogBall("density")});
  std::string text = missingVolumeScene();
  const std::string missing = "no_such_fog";
  text.replace(text.find(missing), missing.size(), "thread_ball");
  const std::string scene = writeText("thread_ball.json", text);
  const std::string all = rtest::scratchDir() + "thread_ball_all.exr", held = rtest::scratchDir() + "thread_ball.exr";
  run_t r = runVlxrender("'" + scene + "' -o '" + all + "' -t 64");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = runVlxrender("'" + scene + "' -o '" + held + "' -t 64", "ulimit -v 600000; ");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("vlxrender: 64 render threads would take more than an eighth of the address-space limit "
                          "(ulimit -v) for their stacks; the render runs on "),
            std::string::npos)
      << r.output;
  EXPECT_EQ(readText(held), readText(all));
}

TEST(VlxrenderCli, HostileSceneFilesAreRefusedNamingTheFile) {
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // A fog the scene's file and folder name when cut at their NUL byte.
  vlxtest::writeVdbFloatGrids(rtest::scratchDir() + "fog.vdb", {rtest::fogBall("density")});
  const auto fog = [](const std::string& folder, const std::string& file) {
    std::string text = missingVolumeScene();
    text.replace(text.find(rtest::scratchDir()), rtest::scratchDir().size(), folder);
    text.replace(text.find("no_such_fog"), std::string("no_such_fog").size(), file);
    return text;
  };
  const std::string dir = rtest::scratchDir().substr(0, rtest::scratchDir().size() - 1);
  const std::string nul = " holds a NUL byte: no file or folder is named so";
  const struct {
    const char* what;
    std::string text;
    std::string opening;  // after "<scene file>: "
    std::string error;
  } cases[] = {
      {"number beyond double range", R"({"image": {"width": 1e400}})", "not valid JSON", "number overflow"},
      {"negative number beyond double range", R"({"threads": -2e+308})", "not valid JSON", "number overflow"},
      {"deep nesting", "{\"shaders\": " + deep + "}", "not valid JSON", "nested deeper than 256 levels"},
      {"key given twice", R"({"image": {"width": 8, "width": 16}})", "not valid JSON",
       "image.width: the key \"width\" is given twice"},
      // Any string of a scene holding a NUL byte is refused as the scene loads, before a file is
      // read under the name cut at it: valid JSON, so not called invalid.
      {"NUL in a grid's file", fog(rtest::scratchDir(), "fog\\u0000other"),
       "shaders[0].params.file: ", "the text \"fog?other\"" + nul},
      {"NUL in a grid's folder", fog(dir + "\\u0000/elsewhere", "fog"),
       "shaders[0].params.folder: ", "the text \"" + dir + "?/elsewhere\"" + nul},
  };
  const std::string image = rtest::scratchDir() + "hostile.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(image);
    const std::string scene = writeText("hostile.json", c.text);
    const run_t r = runVlxrender("'" + scene + "' -o '" + image + "'");
    EXPECT_EQ(r.status, 1) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find(scene + ": " + c.opening), std::string::npos) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output.substr(0, 2000);
    EXPECT_FALSE(std::filesystem::exists(image));
  }
  const run_t r = runVlxrender("'" + rtest::scratchDir() + "' -o '" + rtest::scratchDir() + "x.png'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("is not a regular file"), std::string::npos) << r.output;
}

// A scene's shader library means what a vlxhost scene's plug-in does: a name alone is
// lib<NAME>.so of the lib folder beside vlxrender's bin folder, a file name alone that folder's
// file, a path with a "/" is taken from the scene file's folder unless absolute; never from the
// current folder. The scene lies in a folder of its own, run from another, which (like the
// scene's folder) holds a library of a name the lib folder has not.
TEST(VlxrenderCli, ALibrarysPathIsTheLibFoldersTheScenesOrAbsolute) {
  vlxtest::ScratchDir dir("library_path");
  const std::string libFolder = std::filesystem::canonical(std::string(VLX_BINARY_DIR) + "/lib").string();
  for (const char* copy : {"scenes/shaders/libMRayVortalis.so", "scenes/libhere.so", "elsewhere/libhere.so"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(copy)).parent_path());
    std::filesystem::create_symlink(rtest::libraryPath(), dir.file(copy));
  }
  const struct {
    std::string library;
    int status;
    std::string line;  // in the output
  } cases[] = {
      {"MRayVortalis", 0, ""},
      {"libMRayVortalis.so", 0, ""},
      {"shaders/libMRayVortalis.so", 0, ""},
      {rtest::libraryPath(), 0, ""},
      {"libhere.so", 1, "vlxrender: cannot load shader library " + libFolder + "/libhere.so: "},
      // A NUL byte names no file: refused as the scene loads, the text shown whole, never cut to
      // the name of a library that is there.
      {"MRayVortalis.so\\u0000", 1,
       "vlxrender: ../scenes/scene.json: library: the text \"MRayVortalis.so?\" holds a NUL byte: no file or "
       "folder is named so\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    std::filesystem::remove(dir.file("elsewhere/image.png"));
    dir.write("scenes/scene.json",
              rtest::withCamera(R"("image": {"width": 4, "height": 3}, "library": ")" + c.library + "\""));
    const run_t r = runVlxrender("../scenes/scene.json -o image.png", "cd '" + dir.file("elsewhere") + "' && ");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(std::filesystem::exists(dir.file("elsewhere/image.png")), c.status == 0) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
  }
}

// Every output is checked before the scene is read and rendered: a type the renderer cannot
// write, a folder that is not there or that the user may not write, a file the user may not
// write and a name too long for the file system are each refused at once with the reason,
// status 1 (the scene named here does not even exist). Any name the file system takes is
// written. Root may write anything, so as root the run is an ordinary user's (a user of its own).
TEST(VlxrenderCli, OutputsAreCheckedBeforeTheRender) {
  const std::string dir = rtest::scratchDir() + "outputs/";
  const std::string locked = dir + "locked/", open = dir + "open/";
  std::filesystem::create_directories(locked);
  std::filesystem::create_directories(open);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::permissions(locked, std::filesystem::perms(0555));
  std::filesystem::permissions(open, std::filesystem::perms::all);
  const std::string kept = writeText("outputs/open/kept.png", "kept");
  std::filesystem::permissions(kept, std::filesystem::perms(0444));
  const vlxtest::OtherUser other;
  if (::geteuid() == 0 && !other.taken()) GTEST_SKIP() << other.whyNot();
  const std::string user = other.taken() ? other.prefix() : "";
  const struct {
    std::string image, line;
  } refused[] = {
      {dir + "x.jpg", dir + "x.jpg: unknown image type (use .exr or .png)"},
      {dir + "none/x.png", dir + "none/x.png: cannot be opened for writing (No such file or directory)"},
      {locked + "x.png", locked + "x.png: cannot be opened for writing (Permission denied)"},
      {kept, kept + ": cannot be opened for writing (Permission denied)"},
      {dir + std::string(252, 'n') + ".png",
       dir + std::string(252, 'n') + ".png: cannot be opened for writing (File name too long)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.image);
    const run_t r = runVlxrender("'" + dir + "no_scene.json' -o '" + open + "fine.png' -o '" + c.image + "'", "", user);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "vlxrender: " + c.line + "\n");
  }
  EXPECT_EQ(readText(kept), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(open), {}), 1) << "nothing written, nothing left";
  EXPECT_TRUE(std::filesystem::is_empty(locked));

  const std::string scene = writeText("outputs/scene.json", missingVolumeScene());
  const std::string longest = open + std::string(251, 'n') + ".png";
  const run_t r = runVlxrender("'" + scene + "' -o '" + longest + "' --keep-going", "", user);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::is_regular_file(longest));
}

namespace {

// The programs that load a library whose start-up starts threads (OpenVDB's logging library
// starts a pool of them while it initialises and waits for each): vlxrender the shader library,
// vlxrender_makefog its fog library. A run writes `out` in the folder it runs in.
struct loader_t {
  const char* name;
  const char* exe;
  std::string args;
  const char* out;           // what a run that goes through writes
  const char* threadsLeft;   // the refusal when too few threads are left to load the library
  const char* guardLibrary;  // what the load guard's lines name: "<program>: <library>: <what>"

  // The shell's last step: the program, after the words `before` ("timeout 9 ").
  std::string command(const std::string& before = "") const { return "exec " + before + "'" + exe + "' " + args; }
};

std::vector<loader_t> loaders(const std::string& scene) {
  return {
      {"vlxrender", VLXRENDER_EXE, "'" + scene + "' -o pic.png -q", "pic.png", "vlxrender: the user may start ",
       "vlxrender: libMRayVortalis.so: the shader library or a library it links"},
      {"vlxrender_makefog", VLXRENDER_MAKEFOG_EXE, "fog.vdb 32", "fog.vdb", "vlxrender_makefog: the user may start ",
       "vlxrender_makefog: libvlxrender_makefog_grid.so: the fog library or a library it links"}};
}

// A small fog box of constant extinction.
std::string fogBoxScene() {
  return R"({"image": {"width": 16, "height": 12},
    "camera": {"position": [0, 0, 4], "lookAt": [0, 0, 0], "up": [0, 1, 0], "fov": 40},
    "shaders": [{"name": "fog", "shader": "VolumeShader", "params": {"step": 0.1, "extinction": [1, 1, 1]}}],
    "objects": [{"name": "box", "min": [-1, -1, -1], "max": [1, 1, 1], "volume": "fog"}]})";
}

}  // namespace

// With every thread start refused from the Nth on (the preloaded refuse_threads library, as the
// user's thread limit refuses them), the library's load ends the run with the guard's line and
// status 1, or the run goes through and writes its file: never an abort (134), never a hang (the
// bound kills it, 137). vlxrender and vlxrender_makefog alike.
TEST(VlxrenderCli, ThreadsRefusedFromAnyStartEndTheRunWithALineOrLetItRun) {
  const std::string scene = writeText("refused_threads.json", fogBoxScene());
  const std::vector<loader_t> programs = loaders(scene);
  // The runs go four at once, each in a folder of its own.
  constexpr int kStarts = 13;
  std::vector<run_t> results(kStarts * programs.size());
  std::vector<std::vector<std::string>> written(results.size());
  vlxtest::forEachAtOnce(int(results.size()), 4, [&](int i) {
    const loader_t& program = programs[size_t(i) / kStarts];
    const int from = i % kStarts;
    vlxtest::ScratchDir dir("refused_threads");
    results[i].status = vlxtest::runCommand(
        "cd '" + dir.str() +
            "' && export LD_PRELOAD='" VLX_REFUSE_THREADS "' VLX_REFUSE_THREADS_FROM=" + std::to_string(from) +
            " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"; " + program.command("timeout -s KILL 120 "),
        results[i].output);
    written[i] = dir.entries();
  });
  const std::string refused =
      " could not start a thread while loading (the user's thread limit, ulimit -u, for instance): refused\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const loader_t& program = programs[i / kStarts];
    const int from = int(i) % kStarts;
    SCOPED_TRACE(std::string(program.name) + ", thread starts refused from start " + std::to_string(from) + " on");
    const run_t& r = results[i];
    ASSERT_NE(r.status, 137) << "the run did not end\n" << r.output;
    if (r.status == 1) {
      EXPECT_NE(r.output.find(program.guardLibrary + refused), std::string::npos) << r.output;
      EXPECT_EQ(written[i], std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(written[i], std::vector<std::string>{program.out});
    }
    // No thread at all: the load cannot have gone through.
    if (from == 0) {
      EXPECT_EQ(r.status, 1) << r.output;
    }
  }
}

// A write past the file-size limit (ulimit -f, which batch systems set) fails like any failed
// write: one line naming the file and the system's reason, status 1, and no temporary (by
// default the limit's signal ends the program in the middle of the write, leaving it). The
// limit is in the shell's blocks of 512 bytes: the image none, the 64^3 grid 50 KiB of 400.
TEST(VlxrenderCli, AWritePastTheFileSizeLimitIsTheWritersLineAndLeavesNoTemporary) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime writes a file of its own before main, which the "
                  "limit ends by its signal before the program can ignore it";
#endif
  const std::string scene = writeText("file_size.json", fogBoxScene());
  const struct {
    const char* name;
    std::string command, line;
  } cases[] = {
      {"vlxrender, an EXR", "ulimit -f 0; exec '" VLXRENDER_EXE "' '" + scene + "' -o pic.exr -q",
       "vlxrender: pic.exr: write failed (File too large)\n"},
      {"vlxrender_makefog, a 64^3 grid", "ulimit -f 100; exec '" VLXRENDER_MAKEFOG_EXE "' fog.vdb 64",
       "vlxrender_makefog: IoError: could not write fog.vdb (File too large)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vlxtest::ScratchDir dir("file_size");
    std::string output;
    EXPECT_EQ(vlxtest::runCommand("cd '" + dir.str() + "' && " + c.command, output), 1) << output;
    EXPECT_EQ(output, c.line);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  }
}

// -h and --help anywhere on the line answer with the usage and status 0, after a bad argument
// too; nothing runs.
TEST(VlxrenderCli, HelpAnywhereOnTheLineAnswersWithTheUsage) {
  for (const char* args :
       {"--help", "-h", "--bogus --help", "-t x --help", "-t 5000 -h", "scene.json -o x.png --help"}) {
    SCOPED_TRACE(args);
    const run_t r = runVlxrender(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("usage: vlxrender SCENE.json", 0), 0u) << r.output;
  }
}

// A number on the command line is a whole number as written, by the rule every tool reads by:
// a sign, a space or a fraction is refused with the option's line and the usage (status 2). So is
// an option without its value, an image named "", and a second -t (-o repeats). A line with every
// option once renders.
TEST(VlxrenderCli, AThreadCountIsAWholeNumberAsWritten) {
  const std::string count = "vlxrender: -t expects a thread count from 0 to 4096\n";
  const std::string scene = writeText("every_option.json", fogBoxScene());
  const std::string image = rtest::scratchDir() + "every_option";
  std::remove((image + ".png").c_str());
  std::remove((image + ".exr").c_str());
  const struct {
    std::string args, line;  // the line before the usage; none for a line that renders
  } cases[] = {
      {"no_scene.json -o x.png -t +5", count},
      {"no_scene.json -o x.png -t ' 5'", count},
      {"no_scene.json -o x.png -t 5.0", count},
      {"no_scene.json -o x.png -t -1", count},
      {"no_scene.json -o x.png -t 4097", count},
      {"no_scene.json -o x.png -t ''", count},
      {"no_scene.json -o x.png -t", "vlxrender: -t needs a thread count from 0 to 4096 after it\n"},
      {"no_scene.json -o x.png -t 2 -t 3", "vlxrender: -t: given twice, \"2\" and \"3\"\n"},
      {"no_scene.json -o", "vlxrender: -o needs an image file name (.exr or .png) after it\n"},
      {"no_scene.json -o ''", "vlxrender: -o needs an image file name (.exr or .png), not \"\"\n"},
      {"no_scene.json -o x.png -o ''", "vlxrender: -o needs an image file name (.exr or .png), not \"\"\n"},
      {"'" + scene + "' -o '" + image + ".png' -o '" + image + ".exr' -t 2 -q --keep-going", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Without the -q the run adds, which an option at the end would take as its value.
    const run_t r = runVlxrender(c.args, "", "", true);
    if (c.line.empty()) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "");
      for (const char* type : {".png", ".exr"}) EXPECT_TRUE(std::filesystem::is_regular_file(image + type));
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output.rfind(c.line + "usage: vlxrender SCENE.json", 0), 0u) << r.output;
  }
}

// By default vlxrender renders on one thread per CPU it may run on (its affinity mask, as the
// pools count them), not per CPU of the machine: on three CPUs (taskset), with room for the stack
// of one thread beside the caller's only (ulimit -s and -v), its line names 3 render threads.
TEST(VlxrenderCli, ByDefaultTheRenderThreadsAreTheCPUsTheProcessMayRunOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  std::string three;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu)
    if (CPU_ISSET(cpu, &mask)) three += (taken++ ? "," : "") + std::to_string(cpu);
  if (CPU_COUNT(&mask) < 3) GTEST_SKIP() << "needs three CPUs to run on";
  const std::string scene = writeText("default_threads.json", missingVolumeScene());
  const run_t r = runVlxrender("'" + scene + "' -o '" + rtest::scratchDir() + "default_threads.png' --keep-going",
                               "ulimit -s 65536; ulimit -v 600000; ", "taskset -c " + three);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("vlxrender: 3 render threads would take more than an eighth of the address-space limit"),
            std::string::npos)
      << r.output;
}

// Under the user's thread limit (ulimit -u, counted over all the user's processes; as a user of
// the test's own that runs no other process, since root is not bound by it), one run under 2 to
// 12 and three, five and eight runs at once sharing 20 and 30 each end with the threads-left
// refusal or the load guard's line (status 1), or write their file (status 0): never an abort,
// never a hang, never a run that did not start (the bound runs outside the user's share).
// Alone under a limit of 4 or less a run has fewer than 4 threads left beside its own: the
// threads-left check refuses it before the load. vlxrender and vlxrender_makefog alike.
TEST(VlxrenderCli, UnderTheUsersThreadLimitARunEndsWithALineOrRenders) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own threads count against the limit";
#endif
  const vlxtest::OtherUser user;
  if (!user.taken()) GTEST_SKIP() << user.whyNot();
  const std::string dir = rtest::scratchDir() + "thread_limit/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const std::string scene = writeText("thread_limit/scene.json", fogBoxScene());
  for (const loader_t& program : loaders(scene)) {
    const std::vector<std::string> refusals = {
        std::string(program.threadsLeft), std::string(program.guardLibrary) + " could not start a thread while loading",
        std::string(program.guardLibrary) + " ended the run while loading"};
    // `count` runs at once under a shared limit of `limit`, each in a folder of its own, each
    // checked.
    const auto runAll = [&](int limit, int count) {
      std::vector<std::string> commands;
      for (int run = 0; run < count; ++run) {
        const std::string folder = dir + std::to_string(run) + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::all);
        commands.push_back("cd '" + folder + "' && " + program.command() + " >out 2>&1");
      }
      const std::vector<int> statuses = vlxtest::runTogether(user, limit, commands, 120);
      for (int run = 0; run < count; ++run) {
        SCOPED_TRACE(std::string(program.name) + ", run " + std::to_string(run + 1) + " of " + std::to_string(count) +
                     " under ulimit -u " + std::to_string(limit));
        const std::string folder = dir + std::to_string(run) + "/";
        const std::string output = readText(folder + "out");
        ASSERT_FALSE(vlxtest::hitTimeBound(statuses[run])) << "the run did not end\n" << output;
        size_t refused = 0;
        for (const std::string& line : refusals) refused += output.find(line) != std::string::npos ? 1 : 0;
        if (statuses[run] == 1) {
          EXPECT_EQ(refused, 1u) << output;
          if (count == 1 && limit <= 4) {
            EXPECT_NE(output.find(refusals[0]), std::string::npos) << output;
            EXPECT_NE(output.find(" fewer than the 4 "), std::string::npos) << output;
          }
        } else {
          EXPECT_EQ(statuses[run], 0) << output;
          EXPECT_TRUE(std::filesystem::exists(folder + program.out)) << output;
        }
        if (count == 1 && limit <= 4) {
          EXPECT_EQ(statuses[run], 1) << output;
        }
      }
    };
    for (int limit = 2; limit <= 12; ++limit) runAll(limit, 1);
    for (const int limit : {20, 30})
      for (const int count : {3, 5, 8}) runAll(limit, count);
  }
}
