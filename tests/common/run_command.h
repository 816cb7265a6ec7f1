// Runs a shell command for the scene tests: its standard output and error, and its exit status.
#pragma once

#include <sys/wait.h>
#include <cstdio>
#include <string>

namespace vlxtest {

// Appends the command's output (stderr included) to `output`; the exit status, or -1 when the
// command could not be started or did not exit normally.
inline int runCommand(const std::string& command, std::string& output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vlxtest
