// The folder the tools load their libraries from is absolute and found from the program itself:
// without /proc (a chroot, a container) too, and never taken from the current folder.
#include "tools/tool_start/library_folder.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/common/run_command.h"
#include "tests/common/scratch_dir.h"

// Given the program's path as /proc/self/exe names it, the folder is beside it; when that could
// not be read (""), the path the program was started by gives the same absolute folder; a path
// that is not absolute gives none.
TEST(LibraryFolder, IsAbsoluteAndTheSameWithoutTheProgramsLink) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string fromLink = vlxtools::libraryFolderOf(std::string(exe, size_t(n)));
  ASSERT_EQ(fromLink.rfind('/', 0), 0u) << fromLink;
  const struct {
    std::string program, folder;
  } cases[] = {
      {"", fromLink},
      {"/no/such/bin/vlxhost", "/no/such/bin/../lib"},
      {"bin/vlxhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(vlxtools::libraryFolderOf(c.program), c.folder);
  }
}

// Without /proc (hidden in a mount namespace of the user's own), vlxrender_makefog and vlxrender
// started from another folder, by an absolute or a relative path, find their libraries (the fog
// library, the shader library named alone) beside their own folder, not in ../lib of the current
// folder.
TEST(LibraryFolder, WithoutProcTheToolsLoadFromTheirOwnFolder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes read /proc/self/maps at their start";
#endif
  const std::string hideProc = "unshare -rm sh -c 'mount -t tmpfs none /proc && exec \"$0\" \"$@\"' ";
  std::string probe;
  if (vlxtest::runCommand(hideProc + "test ! -e /proc/self/exe", probe) != 0)
    GTEST_SKIP() << "no mount namespace of the user's own here: " << probe;
  vlxtest::ScratchDir dir("library_folder");
  const std::filesystem::path work = dir.str() + "/work";
  std::filesystem::create_directories(work);
  dir.write("scene.json",
            R"({"camera": {"position": [0, 0, 5], "lookAt": [0, 0, 0]}, "image": {"width": 4, "height": 3},
                              "library": "libMRayVortalis.so"})");
  const struct {
    std::string program, args, written;
  } tools[] = {{VLXRENDER_MAKEFOG_EXE, " fog.vdb 8", "fog.vdb"},
               {VLXRENDER_EXE, " ../scene.json -o image.png", "image.png"}};
  for (const auto& tool : tools)
    for (const std::string& program : {tool.program, std::filesystem::relative(tool.program, work).string()}) {
      SCOPED_TRACE(program);
      std::string output;
      EXPECT_EQ(
          vlxtest::runCommand("cd '" + work.string() + "' && " + hideProc + "'" + program + "'" + tool.args, output), 0)
          << output;
      EXPECT_TRUE(std::filesystem::remove(work / tool.written)) << output;
    }
}
