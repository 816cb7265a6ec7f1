// Temporaries of writes that a killed process left beside a target are removed by the next
// write of that target; temporaries of running processes and other files stay.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core_system/thread_pool.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io_test_util.h"

using namespace vdbiotest;

TEST(StaleTemporary, TheNextWriteRemovesWhatADeadWriterLeft) {
  openvdb::initialize();
  // A process id that no longer runs.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), alive = std::to_string(getpid());

  ScratchDir dir("stale");
  const std::vector<std::string> left = {"x.vdb.tmp" + dead + "_0", "x.vdb.tmp" + dead + "_17"};
  const std::vector<std::string> kept = {"x.vdb.tmp" + alive + "_900", "x.vdb.tmp1_3",  // running processes
                                         "x.vdb.tmp" + dead + "_", "x.vdb.tmpnotes",    // not our names
                                         "y.vdb.tmp" + dead + "_0"};                    // another target
  for (const std::string& name : left) writeFile(dir.file(name), "partial");
  for (const std::string& name : kept) writeFile(dir.file(name), "other");

  Field f;
  f.setName("density");
  ASSERT_TRUE(f.resize(1.0f, 0, 0, 0, 4, 4, 4, 1));
  f.at(1, 1, 1) = 1.0f;
  dravcore::writeVdbFile(dir.file("x.vdb"), {dravcore::fieldToFloatGrid(f, dravcore::text_t("density"))});
  dravcore::globalThreadPool().stop();

  std::vector<std::string> expected = kept;
  expected.push_back("x.vdb");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}
