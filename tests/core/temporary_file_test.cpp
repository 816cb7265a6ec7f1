// The owner of a temporary: a write stays in the folder it began in whatever a link in its
// path points at later, a temporary not committed goes with its owner, and one in flight goes
// with a program stopped by SIGTERM, SIGINT, SIGHUP or SIGQUIT, which still ends by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core_system/file_replace.h"
#include "core_system/temporaries_in_flight.h"
#include "core_system/temporary_file.h"
#include "math/field_file.h"
#include "tests/common/field_builder.h"
#include "tests/common/log_capture.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/switched_folder.h"

using dravcore::CTemporaryFile;
using vlxtest::SwitchedFolder;

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The link "out" is switched to another folder after the temporary is made: a commit lands in
// the first folder, a commit refused there (a folder at the final name) and a temporary never
// committed leave nothing of it in either folder.
TEST(TemporaryFile, AFolderSwitchedUnderTheWriteKeepsItAndNoTemporaryStays) {
  const struct {
    const char* what;
    bool commit, refused;
    std::vector<std::string> first;
  } cases[] = {
      {"committed", true, false, {"frame.bin"}},
      {"refused", true, true, {"frame.bin"}},  // the folder that refused it
      {"never committed", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchedFolder folders("temporary_switched");
    {
      CTemporaryFile temporary;
      std::FILE* f = temporary.create(folders.out("frame.bin"));
      ASSERT_NE(f, nullptr) << temporary.failure().text("not created");
      std::fputs("frame", f);
      ASSERT_EQ(std::fclose(f), 0);
      folders.switchNow(c.refused ? "frame.bin" : "");
      if (c.commit) {
        EXPECT_EQ(temporary.commit(), !c.refused) << temporary.failure().text("not renamed");
        // A refusal names the final name as it was given.
        const std::string& why = temporary.failure().refusal;
        EXPECT_EQ(why.rfind(folders.out("frame.bin") + " is a folder", 0), c.refused ? 0u : std::string::npos) << why;
      }
    }
    EXPECT_EQ(folders.first(), c.first);
    EXPECT_TRUE(folders.second().empty());
    if (c.commit && !c.refused) {
      EXPECT_EQ(contentOf(folders.inFirst("frame.bin")), "frame");
    }
  }
}

// The writers built on it keep to the folder they began in: a link switched just before the
// rename gives the file in that folder, or, refused there, a failure and no temporary.
TEST(TemporaryFile, TheWritersKeepTheFolderTheyBeganIn) {
  vlxtest::Field field;
  vlxtest::makeGrid(field, 0.1f, 0, 0, 0, 4, 4, 4);
  const struct {
    const char* name;
    std::function<bool(const std::string&)> write;
  } writers[] = {
      {"writeWholeFile", [](const std::string& path) { return !dravcore::writeWholeFile(path, "bytes", 5).failed(); }},
      {"writeFieldFile",
       [&field](const std::string& path) {
         dravcore::CBinaryFile file;
         return dravcore::writeFieldFile(file, field, dravcore::text_t(path.c_str()));
       }},
  };
  for (const auto& w : writers) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (refused ? ", refused" : ", written"));
      SwitchedFolder folders("writer_switched");
      folders.switchAtNextRename(refused ? "out.bin" : "");
      vlxtest::LogCapture log;
      EXPECT_EQ(w.write(folders.out("out.bin")), !refused);
      EXPECT_EQ(folders.first(), std::vector<std::string>{"out.bin"});
      EXPECT_TRUE(folders.second().empty());
    }
  }
}

// A program that removes its temporaries on termination, stopped by SIGTERM, SIGINT, SIGHUP
// or SIGQUIT while a temporary is written: the temporary goes and the program ends by the
// signal.
TEST(TemporaryFile, AProgramStoppedMidWriteRemovesItsTemporaryAndEndsByTheSignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    vlxtest::ScratchDir dir("temporary_signal");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The default actions, whatever the test runner was started with, and no core dump.
      for (const int each : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(each, SIG_DFL);
      const rlimit noCore = {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      dravcore::removeTemporariesOnTermination();
      CTemporaryFile temporary;
      std::FILE* f = temporary.create(dir.file("frame_0001.vlx1"));
      if (!f || std::fputs("half a frame", f) < 0 || std::fflush(f) != 0) ::_exit(10);
      if (::write(ready[1], "w", 1) != 1) ::_exit(11);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char written = 0;
    ASSERT_EQ(::read(ready[0], &written, 1), 1) << "the child could not make its temporary";
    ::close(ready[0]);
    EXPECT_EQ(dir.entries().size(), 1u);  // the temporary, being written
    ASSERT_EQ(::kill(child, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_TRUE(dir.entries().empty());
  }
}
