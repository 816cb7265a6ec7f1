// Path templates: the frame token, folder and file-name rules, folders made on demand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core_system/paths.h"

using namespace dravcore;

// $F followed by one digit pads the frame with zeros to that width, so 12 with $F4 gives 0012; a
// wider frame is kept whole, the zeros go before a minus sign (-5 gives 00-5), and only the first
// token is replaced.
TEST(Paths, FrameToken) {
  struct Case {
    const char* text;
    int32_t frame;
    const char* expected;
  };
  const Case cases[] = {
      {"smoke_$F4", 12, "smoke_0012"},   {"smoke_$F", 12, "smoke_12"},  // no digit: the unpadded frame, never removed
      {"smoke_$Fa", 12, "smoke_12a"},    {"$F3_$F3", 12, "012_$F3"},    // only the first token
      {"smoke_$F2", 1234, "smoke_1234"}, {"smoke_$F4", -5, "smoke_00-5"}, {"frame$F0", 5, "frame5"},
      {"frame$F2", 5, "frame05"},        {"no token", 5, "no token"},     {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(substituteFrameToken(c.text, c.frame), c.expected) << c.text;
}

TEST(Paths, FolderAndFileNameRules) {
  struct Case {
    const char* folder;
    int32_t frame;
    const char* expected;
  };
  // Backslashes become slashes, a missing final slash is added and the frame token is replaced,
  // but an empty folder stays empty with no slash.
  const Case folders[] = {
      {"C:/cache/$F3", 7, "C:/cache/007/"},
      {"D:\\out\\", 7, "D:/out/"},
      {"D:\\data", 7, "D:/data/"},
      {"out/shot$F", 7, "out/shot7/"},
      {"", 7, ""},
  };
  for (const Case& c : folders) {
    text_t t(c.folder);
    ASSERT_TRUE(appendFrameNumber(t, c.frame));
    EXPECT_STREQ(t.c_str(), c.expected) << c.folder;
  }

  text_t name("smoke_$F4");
  // A dot is put before an extension that has none, the frame token in the name is replaced (12
  // padded to 0012), and an empty extension leaves the name unchanged.
  ASSERT_TRUE(setExtension(text_t(".vlx1sh"), name, 12));
  EXPECT_STREQ(name.c_str(), "smoke_0012.vlx1sh");
  text_t plain("density");
  ASSERT_TRUE(setExtension(text_t("vdb"), plain, 3));
  EXPECT_STREQ(plain.c_str(), "density.vdb");
  text_t untouched("density");
  ASSERT_TRUE(setExtension(text_t(""), untouched, 3));
  EXPECT_STREQ(untouched.c_str(), "density");
}

TEST(Paths, FieldNameCannotLeaveTheFolder) {
  const text_t token("$FIELDNAME");
  struct Case {
    const char* text;
    const char* field;
    const char* expected;
  };
  // Each slash or backslash becomes one underscore and so does each "..": "../../etc/passwd" turns
  // into four underscores then etc_passwd; only the first token is replaced.
  const Case cases[] = {
      {"$FIELDNAME_$F4", "temperature", "temperature_$F4"},
      {"$FIELDNAME/$FIELDNAME", "vel", "vel/$FIELDNAME"},
      {"out_$FIELDNAME", "../../etc/passwd", "out_____etc_passwd"},
      {"out_$FIELDNAME", "a\\b", "out_a_b"},
      {"out_$FIELDNAME", "..", "out__"},
      {"no token", "x", "no token"},
  };
  for (const Case& c : cases) {
    text_t t(c.text);
    ASSERT_TRUE(substituteFieldNameToken(token, text_t(c.field), t));
    EXPECT_STREQ(t.c_str(), c.expected) << c.field;
  }
}

TEST(Paths, EnsureDirectory) {
  // The process id keeps runs that happen at the same time apart, and the folder is removed both
  // before and after the test.
  const auto root = std::filesystem::temp_directory_path() / ("vlx_paths_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const std::string nested = (root / "a" / "b").string();
  EXPECT_TRUE(ensureDirectory(text_t(nested.c_str())));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(ensureDirectory(text_t(nested.c_str())));  // existing: success
  const std::string file = (root / "file").string();
  std::ofstream(file) << "x";
  // Both a path that is a regular file and a path beneath one are refused.
  EXPECT_FALSE(ensureDirectory(text_t(file.c_str())));
  EXPECT_FALSE(ensureDirectory(text_t((file + "/sub").c_str())));
  std::filesystem::remove_all(root);
}
