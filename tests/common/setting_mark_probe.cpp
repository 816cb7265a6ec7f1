// Names a setting that cannot be read, as a run does, then keeps running (and so keeps the
// mark that names it once) until its standard input closes: started by the settings test in
// PID namespaces of its own.
#include <unistd.h>

#include <cstdio>

#include "core_system/env_setting.h"

int main() {
  dravcore::warnUnreadableSetting("VLX_NAMESPACE_TEST", "unreadable", "digits", "0");
  std::printf("id %ld\n", static_cast<long>(::getpid()));
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
