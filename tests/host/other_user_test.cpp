// The user of its own that the thread-limit tests run vlxhost, vlxrender and the pools as: a uid
// no other process runs as, and runs together that each report their own status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/other_user.h"

namespace {

// A uid another test holds, or that runs a process started by other work, is passed over, so
// that a thread limit counts the test's own processes alone.
TEST(OtherUser, AUidThatIsHeldOrRunsAProcessIsPassedOver) {
  auto first = std::make_unique<vlxtest::OtherUser>();
  if (!first->taken()) GTEST_SKIP() << first->whyNot();
  const uid_t busy = first->uid();
  {
    const vlxtest::OtherUser second;
    ASSERT_TRUE(second.taken()) << second.whyNot();
    EXPECT_NE(second.uid(), busy) << "a uid another test holds";
  }
  // Other work runs as the uid once the test that held it is done (started after the release,
  // so that it does not share the hold).
  first.reset();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (setgid(busy) != 0 || setuid(busy) != 0) _exit(1);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  const bool running = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (running) {
    const vlxtest::OtherUser third;
    EXPECT_TRUE(third.taken()) << third.whyNot();
    EXPECT_NE(third.uid(), busy) << "a uid that runs a process";
  }
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  ASSERT_TRUE(running) << "the other process could not become uid " << busy;
}

// Runs started together end each with its own status, as the user; a killed one with 137, one
// its bound ended with 124. The thread limit holds for the runs alone.
TEST(OtherUser, RunsTogetherEachEndWithTheirOwnStatus) {
  const vlxtest::OtherUser user;
  if (!user.taken()) GTEST_SKIP() << user.whyNot();
  const std::string id = std::to_string(user.uid());
  const struct {
    std::string command;
    int status;
  } runs[] = {
      {"exit 3", 3},
      {"kill -KILL $$", 137},
      {"timeout -s KILL 1 sleep 60", 137},
      {vlxtest::timeBound(1) + "sleep 60", 124},
      {"test \"$(id -u) $(id -g) $(id -G)\" = '" + id + " " + id + " " + id + "'", 0},
  };
  std::vector<std::string> commands;
  std::vector<int> expected;
  for (const auto& run : runs) {
    commands.push_back(run.command);
    expected.push_back(run.status);
  }
  EXPECT_EQ(vlxtest::runTogether(user, 16, commands), expected);
  // A shell and the one process it starts: two processes of the user, refused under a limit of
  // one and started under a limit of two, which no other process of the user takes a part of.
  EXPECT_NE(vlxtest::runTogether(user, 1, {"/bin/true; /bin/true"}).front(), 0);
  EXPECT_EQ(vlxtest::runTogether(user, 2, {"/bin/true; /bin/true"}).front(), 0);
  // The runner's own bound ends a run that outlives it with 124, and takes no process of the
  // user's share: under a limit of one the bounded run still starts (a `timeout` of the user's
  // would be refused there, and the run would never start: 125).
  EXPECT_EQ(vlxtest::runTogether(user, 1, {"exec sleep 60"}, 1), std::vector<int>{124});
}

}  // namespace
