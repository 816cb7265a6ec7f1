// The main of the test programs: the global pool has its test size before the first test
// runs. The log channels keep the sinks the code under test binds (the plug-in's objects bind
// them to the host's log); tests capture them with LogCapture where they check lines.
#include <gtest/gtest.h>

#include "tests/common/pool_runner.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vlxtest::sizedPool();
  return RUN_ALL_TESTS();
}
