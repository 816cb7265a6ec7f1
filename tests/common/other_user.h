// A user of a test's own, for tests that run programs as an ordinary user: the thread limit
// (ulimit -u) counts every process of the user on the machine, so the test takes a uid that
// runs no process and holds it against the other test programs ctest runs at once; then N
// means N for the test alone. Runs of several commands as that user at once, each with its
// own status, and the bound that ends a run that hangs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vlxtest {

class OtherUser {
 public:
  // The uids taken from: the top of the range the distributions create accounts in only on
  // demand. One with an account, one that runs a process and one another test holds are passed
  // over.
  static constexpr uid_t kFirstUid = 64900;
  static constexpr uid_t kLastUid = 64999;

  // Takes the first free uid of the range and holds it until destroyed; when none is free or
  // this process cannot run programs as another user (it is not root, or setpriv is missing),
  // taken() is false and whyNot() says why, for the test to skip with.
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool taken() const { return m_lockFd >= 0; }
  const std::string& whyNot() const { return m_whyNot; }
  uid_t uid() const { return m_uid; }
  // "setpriv --reuid=U --regid=U --clear-groups ": runs the command that follows as the user.
  std::string prefix() const;

 private:
  uid_t m_uid = 0;
  int m_lockFd = -1;
  std::string m_whyNot;
};

// Runs the shell commands (/bin/sh -c) at once as `user`, each under a thread limit of
// `threads` (ulimit -u), which they share since it counts all of the user's processes, and
// waits for all. First waits (up to 30 s) for what earlier runs left of the user's processes
// to end. The status of each as the shell gives it: its exit code, or 128 + the signal
// that ended it; 126 when it could not be started as the user (every one when the user is
// not taken). With `boundSeconds` above 0, a command still running after that long gets
// SIGTERM and, 10 s later, SIGKILL (its whole process group), as timeBound's would, and its
// status is 124 or 137: the bound runs in this process, so that no process of the user's
// share has to start for it (a `timeout` the user starts can itself be refused under the
// limit, and then the command never runs).
std::vector<int> runTogether(const OtherUser& user, int threads, const std::vector<std::string>& commands,
                             int boundSeconds = 0);

// A bound on a run that hangs: "timeout -k 10 <seconds> " before the command sends SIGTERM
// after `seconds` and SIGKILL 10 s later; hitTimeBound tells from the status (as the shell
// gives it) whether the bound ended the run (124 after SIGTERM, 137 after SIGKILL).
std::string timeBound(int seconds);
bool hitTimeBound(int status);

}  // namespace vlxtest
