// Replacing a file through a temporary in a folder others may write to: no link is followed,
// neither at a temporary name nor at the final name, no existing name is reused, no other
// file is touched, a replaced file keeps its mode and owner, a file the user may not write
// is refused, and every name the file system takes can be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core_system/temporary_file.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/getrandom_sequence.h"

using dravcore::createNewFile;
using dravcore::CTemporaryFile;

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes `text` to `path` through a temporary; false with `why` (the refusal) when refused.
bool replace(const std::string& path, const std::string& text, std::string& why) {
  CTemporaryFile temporary;
  std::FILE* f = temporary.create(path);
  why = temporary.failure().refusal;
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) return false;
  const bool committed = temporary.commit();
  why = temporary.failure().refusal;
  return committed;
}

}  // namespace

// The names a writer of this process draws for `out` while the random source gives its
// known sequence (tests/core/getrandom_sequence.h): the random part is one letter repeated.
std::vector<std::string> sequenceNames(const std::string& out) {
  static const char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::string> names;
  for (int i = 0; i < vlxtest::kSequenceDraws; ++i)
    names.push_back(out + ".tmp" + std::to_string(::getpid()) + "_" + std::string(12, kLetters[i]));
  return names;
}

TEST(FileReplace, LinksAtTemporaryNamesAreNeverFollowed) {
  vlxtest::ScratchDir dir("replace_links");
  const std::string victim = dir.write("victim.txt", "victim");
  const std::string out = dir.file("out.bin");
  // Links at every name the writer will draw before the system's source gives it one.
  const std::vector<std::string> planted = sequenceNames(out);
  for (const std::string& name : planted) ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);

  std::string why;
  vlxtest::startDrawSequence();
  ASSERT_TRUE(replace(out, "first", why)) << why;
  vlxtest::startDrawSequence();
  ASSERT_TRUE(replace(out, "second", why)) << why;  // over the regular file it made
  EXPECT_EQ(contentOf(out), "second");
  EXPECT_FALSE(isLink(out));
  EXPECT_EQ(contentOf(victim), "victim");
  for (const std::string& name : planted) EXPECT_TRUE(isLink(name)) << name;
  EXPECT_EQ(dir.entries().size(), planted.size() + 2);  // the links, the victim and the output: no temporary left

  // Whatever exists under a name, a link (to a file or nowhere) or a killed run's leftover,
  // is not opened: the writer takes another name.
  const std::string dangling = dir.file("dangling"), leftover = dir.write("leftover", "partial");
  ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
  for (const std::string& name : {planted[0], dangling, leftover}) {
    errno = 0;
    EXPECT_EQ(createNewFile(AT_FDCWD, name.c_str()), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("nothing")));
  EXPECT_EQ(contentOf(leftover), "partial");
  EXPECT_EQ(contentOf(victim), "victim");
}

// Temporaries beside the target that this writer did not make, of a process gone or of a
// process on another host sharing the folder, are never removed: they may still be written.
TEST(FileReplace, NoOtherFileBesideTheTargetIsTouched) {
  vlxtest::ScratchDir dir("replace_foreign");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // an id that no longer runs here
  const std::vector<std::string> foreign = {
      "d_0001.vlx1.tmp999999_keepme", "d_0001.vlx1.tmp" + std::to_string(child) + "_0",
      "d_0001.vlx1.tmp" + std::to_string(child) + "_Ab12Cd34Ef56", "d_0001.vlx1.tmp"};
  for (const std::string& name : foreign) dir.write(name, "another writer's");
  std::string why;
  ASSERT_TRUE(replace(dir.file("d_0001.vlx1"), "field", why)) << why;
  for (const std::string& name : foreign) EXPECT_EQ(contentOf(dir.file(name)), "another writer's") << name;
  EXPECT_EQ(dir.entries().size(), foreign.size() + 1);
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
  CTemporaryFile temporary;
  std::FILE* f = temporary.create(late);
  ASSERT_NE(f, nullptr) << temporary.failure().text("not created");
  std::fclose(f);
  const std::string written = temporary.path();
  ASSERT_EQ(::symlink(victim.c_str(), late.c_str()), 0);
  EXPECT_FALSE(temporary.commit());
  why = temporary.failure().refusal;
  EXPECT_NE(why.find("late.png is a symbolic link"), std::string::npos) << why;
  EXPECT_TRUE(isLink(late));
  EXPECT_FALSE(std::filesystem::exists(written));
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

// A replaced file keeps its mode whatever the umask, and its owner and group where the user
// may give them (root may: the test makes the file someone else's).
TEST(FileReplace, AReplacedFileKeepsItsModeAndOwner) {
  vlxtest::ScratchDir dir("replace_keep");
  const mode_t before = ::umask(022);
  for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0444), mode_t(0755), mode_t(0666)}) {
    const std::string out = dir.write("keep" + std::to_string(mode), "old");
    ASSERT_EQ(::chmod(out.c_str(), mode), 0);
    const bool writable = ::geteuid() == 0 || (mode & 0200);  // 0444: only root writes it
    std::string why;
    EXPECT_EQ(replace(out, "new", why), writable) << std::oct << mode << " " << why;
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(contentOf(out), writable ? "new" : "old") << std::oct << mode;
  }
  ::umask(before);
  if (::geteuid() != 0) return;
  const std::string given = dir.write("given", "old");
  ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(given.c_str(), 0640), 0);
  std::string why;
  ASSERT_TRUE(replace(given, "new", why)) << why;
  struct stat st;
  ASSERT_EQ(::stat(given.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A file the user may not write (mode 0444 in a folder the user may write) is refused, with
// errno saying why, and stays as it was. Root may write anything, so as root the check runs
// in a child that becomes an ordinary user.
TEST(FileReplace, AFileTheUserMayNotWriteIsRefused) {
  vlxtest::ScratchDir dir("replace_protected");
  ASSERT_EQ(::chmod(dir.str().c_str(), 0777), 0);
  const std::string kept = dir.write("pic_0001.tga", "kept");
  ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    CTemporaryFile temporary;
    std::FILE* f = temporary.create(kept);
    if (f) ::_exit(11);  // opened: the file would be replaced
    const dravcore::fileFailure_t& failure = temporary.failure();
    ::_exit(failure.error == EACCES && failure.refusal.empty() && temporary.path().empty() ? 0 : 12);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become an ordinary user, 11: opened, 12: another errno";
  EXPECT_EQ(contentOf(kept), "kept");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pic_0001.tga"});
}

// Every name the file system takes, up to 255 bytes, can be written; a longer one, or one
// in a folder that does not exist, fails with errno naming the reason and leaves nothing.
TEST(FileReplace, EveryLegalNameCanBeWritten) {
  vlxtest::ScratchDir dir("replace_long");
  for (const size_t length : {size_t(200), size_t(233), size_t(236), size_t(255)}) {
    const std::string out = dir.file(std::string(length - 4, 'n') + ".png");
    std::string why;
    EXPECT_TRUE(replace(out, "first", why)) << length << " " << why;
    EXPECT_TRUE(replace(out, "second", why)) << length << " " << why;
    EXPECT_EQ(contentOf(out), "second") << length;
  }
  EXPECT_EQ(dir.entries().size(), 4u);  // no temporary left
  const struct {
    std::string path;
    int error;
  } refused[] = {{dir.file(std::string(256, 'n')), ENAMETOOLONG}, {dir.file("no_folder/out.png"), ENOENT}};
  for (const auto& r : refused) {
    CTemporaryFile temporary;
    EXPECT_EQ(temporary.create(r.path), nullptr);
    EXPECT_EQ(temporary.failure().error, r.error) << r.path;
    EXPECT_TRUE(temporary.failure().refusal.empty()) << temporary.failure().refusal;
  }
  EXPECT_EQ(dir.entries().size(), 4u);
}
