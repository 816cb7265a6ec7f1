// vlxrender_makefog: a command line it cannot read is refused with its usage and writes
// nothing, memory running short ends in one line and status 1, and a run stopped by a signal
// while it writes leaves no temporary.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/common/run_command.h"
#include "tests/common/scratch_dir.h"

namespace {

// Runs vlxrender_makefog with `args` in the folder `dir`, after the shell commands `prefix`.
int runMakefog(const vlxtest::ScratchDir& dir, const std::string& args, std::string& output,
               const std::string& prefix = "") {
  return vlxtest::runCommand("cd '" + dir.str() + "' && " + prefix + "exec '" VLXRENDER_MAKEFOG_EXE "' " + args,
                             output);
}

}  // namespace

// "-" and "" are no file names, "" is no grid name and a size is a whole number: each is refused
// with the usage (status 2, as for any bad command line), and nothing is written. A line with
// every argument writes its file.
TEST(VlxrenderMakefog, ANameOfDashOrASizeNotWholeIsRefusedWithTheUsage) {
  for (const char* args : {"-", "- 16", "'' 16", "fog.vdb 5abc", "fog.vdb 16abc", "fog.vdb 16.5", "fog.vdb ''",
                           "fog.vdb +16", "fog.vdb ' 16'", "fog.vdb 16 ''", "fog.vdb 16 density"}) {
    SCOPED_TRACE(args);
    vlxtest::ScratchDir dir("makefog_args");
    std::string output;
    const bool valid = std::string(args) == "fog.vdb 16 density";
    EXPECT_EQ(runMakefog(dir, args, output), valid ? 0 : 2) << output;
    EXPECT_EQ(output.find("usage: vlxrender_makefog OUT.vdb [N] [GRID]") != std::string::npos, !valid) << output;
    EXPECT_EQ(dir.entries(), valid ? std::vector<std::string>{"fog.vdb"} : std::vector<std::string>{});
  }
}

// A grid the address space cannot hold (512^3 under 150 MB) ends in one line and status 1,
// and leaves no file.
TEST(VlxrenderMakefog, AGridBeyondTheMemoryIsOneLineAndStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not run under an address-space limit";
#endif
  vlxtest::ScratchDir dir("makefog_memory");
  std::string output;
  EXPECT_EQ(runMakefog(dir, "fog.vdb 512", output, "ulimit -v 150000; "), 1) << output;
  EXPECT_EQ(output, "vlxrender_makefog: not enough memory for a 512^3 grid\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// Stopped by SIGTERM, SIGINT, SIGHUP or SIGQUIT while it writes (held at the rename), it
// leaves no temporary and ends by the signal; started under nohup it keeps SIGHUP ignored.
TEST(VlxrenderMakefog, ARunStoppedMidWriteLeavesNoTemporaryAndEndsByTheSignal) {
  for (const vlxtest::stopCase_t& c : vlxtest::stopCases()) {
    SCOPED_TRACE(c.name);
    vlxtest::ScratchDir dir("makefog_stopped");
    const vlxtest::heldRun_t r = vlxtest::runHeldAtRename(
        "cd '" + dir.str() + "' && exec " + c.before + "'" VLXRENDER_MAKEFOG_EXE "' fog.vdb 16", VLX_RENAME_HOLD,
        c.signals);
    ASSERT_TRUE(r.held) << r.output;
    ASSERT_TRUE(r.ended) << r.output;
    EXPECT_EQ(r.hangupIgnored, *c.before != '\0');
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.endsBy) << "status " << r.status << "\n" << r.output;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  }
}

// A held run that does not end (here no signal is sent) is killed once its bound passes, and
// the run's output says so with the program's state: the tests that stop a run fail there
// rather than wait for the test command's timeout.
TEST(VlxrenderMakefog, AHeldRunThatDoesNotEndIsKilledPastItsBoundWithItsState) {
  vlxtest::ScratchDir dir("makefog_unended");
  const vlxtest::heldRun_t r = vlxtest::runHeldAtRename(
      "cd '" + dir.str() + "' && exec '" VLXRENDER_MAKEFOG_EXE "' fog.vdb 16", VLX_RENAME_HOLD, {}, 1);
  ASSERT_TRUE(r.held) << r.output;
  EXPECT_FALSE(r.ended);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << "status " << r.status;
  for (const char* shown : {"The held run did not end within 1 s of its signals; its state before it was killed:\n",
                            "SigCgt:", "SigBlk:", "wchan: "})
    EXPECT_NE(r.output.find(shown), std::string::npos) << shown << "\n" << r.output;
}
