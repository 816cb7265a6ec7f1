// Replacing a file through a temporary in a folder others may write to: no link is followed,
// neither at a temporary name nor at the final name, and no existing name is reused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core_system/file_replace.h"
#include "tests/common/scratch_dir.h"

using dravcore::createNewFile;
using dravcore::createTemporaryFor;
using dravcore::replaceWithTemporary;

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes `text` to `path` through a temporary; false with `why` when refused.
bool replace(const std::string& path, const std::string& text, std::string& why) {
  std::string temporary;
  std::FILE* f = createTemporaryFor(path, temporary, why);
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) return false;
  return replaceWithTemporary(temporary, path, why);
}

}  // namespace

TEST(FileReplace, LinksAtTemporaryNamesAreNeverFollowed) {
  vlxtest::ScratchDir dir("replace_links");
  const std::string victim = dir.write("victim.txt", "victim");
  const std::string out = dir.file("out.bin");
  // Links at every name a writer of this process could have picked by its id and a count.
  const std::string stem = out + ".tmp" + std::to_string(::getpid()) + "_";
  for (int n = 0; n < 64; ++n) ASSERT_EQ(::symlink(victim.c_str(), (stem + std::to_string(n)).c_str()), 0);

  std::string why;
  ASSERT_TRUE(replace(out, "first", why)) << why;
  ASSERT_TRUE(replace(out, "second", why)) << why;  // over the regular file it made
  EXPECT_EQ(contentOf(out), "second");
  EXPECT_FALSE(isLink(out));
  EXPECT_EQ(contentOf(victim), "victim");
  for (int n = 0; n < 64; ++n) EXPECT_TRUE(isLink(stem + std::to_string(n)));
  EXPECT_EQ(dir.entries().size(), 66u);  // the links, the victim and the output: no temporary left

  // Whatever exists under a name, a link (to a file or nowhere) or a killed run's leftover,
  // is not opened: the writer takes another name.
  const std::string dangling = dir.file("dangling"), leftover = dir.write("leftover", "partial");
  ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
  for (const std::string& name : {stem + "0", dangling, leftover}) {
    errno = 0;
    EXPECT_EQ(createNewFile(name), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("nothing")));
  EXPECT_EQ(contentOf(leftover), "partial");
  EXPECT_EQ(contentOf(victim), "victim");
}

TEST(FileReplace, OnlyAMissingNameOrARegularFileIsReplaced) {
  vlxtest::ScratchDir dir("replace_final");
  const std::string victim = dir.write("victim.txt", "victim");
  const std::string link = dir.file("out.png"), folder = dir.file("pictures");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::string why;
  EXPECT_FALSE(replace(link, "image", why));
  EXPECT_EQ(why, link + " is a symbolic link; only a regular file is replaced, it is left as it is");
  EXPECT_FALSE(replace(folder, "image", why));
  EXPECT_EQ(why, folder + " is a folder; only a regular file is replaced, it is left as it is");
  EXPECT_TRUE(isLink(link));
  EXPECT_EQ(contentOf(victim), "victim");
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // A link put at the final name while the temporary is written is refused at the rename
  // and the temporary goes.
  const std::string late = dir.file("late.png");
  std::string temporary;
  std::FILE* f = createTemporaryFor(late, temporary, why);
  ASSERT_NE(f, nullptr) << why;
  std::fclose(f);
  ASSERT_EQ(::symlink(victim.c_str(), late.c_str()), 0);
  EXPECT_FALSE(replaceWithTemporary(temporary, late, why));
  EXPECT_NE(why.find("late.png is a symbolic link"), std::string::npos) << why;
  EXPECT_TRUE(isLink(late));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(contentOf(victim), "victim");
}

TEST(FileReplace, TheNewFileHasTheModeOfAnyNewFile) {
  vlxtest::ScratchDir dir("replace_mode");
  for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
    const mode_t before = ::umask(mask);
    const std::string out = dir.file("mode" + std::to_string(mask));
    std::string why;
    const bool replaced = replace(out, "x", why);
    ::umask(before);
    ASSERT_TRUE(replaced) << why;
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}
