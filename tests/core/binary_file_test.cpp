// CBinaryFile: count-prefixed blobs, reopening, refusals and damaged counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core_system/binary_file.h"

using namespace dravcore;

namespace {
// The process id in the name keeps test processes that run at once from sharing files.
std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name)).string();
}
std::vector<unsigned char> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(BinaryFile, BlobsAreCountPrefixedLittleEndian) {
  const std::string path = tempPath("blob.bin");
  {
    CBinaryFile f;
    ASSERT_TRUE(f.openWrite(path.c_str()));
    GArray<char> empty;
    ASSERT_TRUE(f.writeBlob(empty));
    text_t text("ab");
    ASSERT_TRUE(f.writeBlob(text));  // the NUL is counted and written
  }
  // Each blob is an 8-byte little-endian count and then its bytes: the empty one is eight zeros;
  // "ab" has count 3, since its NUL is counted, then 'a', 'b', 0, making 19 bytes in all.
  const std::vector<unsigned char> expected = {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0};
  EXPECT_EQ(bytesOf(path), expected);

  CBinaryFile r;
  ASSERT_TRUE(r.openRead(path.c_str()));
  GArray<char> a, b;
  ASSERT_TRUE(r.readBlob(a));
  ASSERT_TRUE(r.readBlob(b));
  EXPECT_EQ(a.size, 0);
  EXPECT_STREQ(b.c_str(), "ab");
  // Both blobs have been read and the file is at its end, so a third read fails.
  EXPECT_FALSE(r.readBlob(a));  // nothing left
  std::filesystem::remove(path);
}

TEST(BinaryFile, ReopenSamePathKeepsStreamOtherPathTruncates) {
  const std::string p1 = tempPath("one.bin"), p2 = tempPath("two.bin");
  CBinaryFile f;
  ASSERT_TRUE(f.openWrite(p1.c_str()));
  ASSERT_TRUE(f.writeBytes("xyz", 3));
  // The stream is kept to check that opening the same path again reuses it rather than truncating
  // the three bytes.
  FILE* stream = f.handle();
  ASSERT_TRUE(f.openWrite(p1.c_str()));
  EXPECT_EQ(f.handle(), stream);
  // Opening another path leaves p1 with its 3 bytes and creates p2 empty.
  ASSERT_TRUE(f.openWrite(p2.c_str()));
  f.close();
  EXPECT_EQ(bytesOf(p1).size(), 3u);
  EXPECT_EQ(bytesOf(p2).size(), 0u);
  EXPECT_EQ(f.mode(), CBinaryFile::kClosed);
  EXPECT_STREQ(f.path().c_str(), "");
  std::filesystem::remove(p1);
  std::filesystem::remove(p2);
}

TEST(BinaryFile, ClosedOrWrongModeRefuses) {
  CBinaryFile f;
  GArray<char> bytes;
  bytes.resize(4);
  // A default CBinaryFile is closed, so the write is refused; a path under a missing folder cannot
  // be opened and leaves it closed.
  EXPECT_FALSE(f.writeBlob(bytes));
  EXPECT_FALSE(f.openWrite("/nonexistent-dir/x/y.bin"));
  EXPECT_FALSE(f.isOpen());
}

TEST(BinaryFile, CorruptBlobCountIsRefusedWithoutAllocating) {
  const std::string path = tempPath("bad.bin");
  {
    std::ofstream out(path, std::ios::binary);
    // The count is 0x7fffffffffffffff, far beyond the three bytes that follow, so the read must
    // refuse it before allocating.
    const unsigned char huge[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    out.write(reinterpret_cast<const char*>(huge), 8);
    out << "abc";
  }
  CBinaryFile r;
  ASSERT_TRUE(r.openRead(path.c_str()));
  GArray<char> out("keep");
  EXPECT_FALSE(r.readBlob(out));
  // A refused read leaves the destination as it was.
  EXPECT_STREQ(out.c_str(), "keep");
  std::filesystem::remove(path);
}
