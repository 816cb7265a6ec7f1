// Preview picture files: TGA bytes, OpenEXR read back through tinyexr, naming and failures.
#include <gtest/gtest.h>
#include <tinyexr.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "display/image_writers.h"
#include "tests/common/file_size_limit.h"
#include "tests/common/switched_folder.h"
#include "tests/sdf/sdf_test_util.h"

namespace {

namespace fs = std::filesystem;
using dravcore::CBinaryFile;
using dravcore::rgba_t;
using dravcore::rgbaPicture_t;
using dravcore::text_t;
using sdftest::LogCapture;

class ImageWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(VLX_BINARY_DIR) / "test_output" /
           (std::string("display_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  text_t folder(const std::string& sub = "") const { return text_t((dir_ / sub).string().c_str()); }
  std::vector<std::string> filesIn(const fs::path& p) const {
    std::vector<std::string> names;
    if (fs::exists(p))
      for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    return names;
  }
  static std::vector<uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// A picture whose pixel (x, y) is distinct in every channel.
rgbaPicture_t gradient(int64_t w, int64_t h) {
  rgbaPicture_t p;
  EXPECT_TRUE(p.init(w, h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      p.pixels[y * w + x] = rgba_t{0.01f * x, 0.02f * y, 0.5f + 0.001f * x, 0.25f + 0.003f * y};
  return p;
}

TEST_F(ImageWriter, TgaHeaderAndPixelBytes) {
  rgbaPicture_t p;
  ASSERT_TRUE(p.init(3, 2));
  p.pixels[0] = rgba_t{1.2f, 0.5f, -0.1f, 0.25f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  p.pixels[1] = rgba_t{nan, 1.0f, 0.999f, std::numeric_limits<float>::infinity()};
  p.pixels[5] = rgba_t{0.0f, 0.0f, 0.0f, 1.0f};  // last pixel: top row, right

  CBinaryFile file;
  LogCapture log;
  ASSERT_TRUE(saveTGA(file, p, folder("out"), text_t("img$F4"), 7));
  EXPECT_TRUE(LogCapture::errors().empty());
  const std::vector<uint8_t> bytes = readBytes(dir_ / "out" / "img0007.tga");
  ASSERT_EQ(bytes.size(), 18u + 4u * 6u);
  const std::vector<uint8_t> header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 32, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 18), header);
  // B, G, R, A per pixel, bottom row first.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 18, bytes.begin() + 26),
            (std::vector<uint8_t>{0, 127, 255, 63, 254, 255, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(filesIn(dir_ / "out"), std::vector<std::string>{"img0007.tga"});  // no temporary left

  rgbaPicture_t big;
  ASSERT_TRUE(big.init(640, 480));
  ASSERT_TRUE(saveTGA(file, big, folder(), text_t("big"), 1));
  EXPECT_EQ(fs::file_size(dir_ / "big.tga"), 1228818u);
}

TEST_F(ImageWriter, OpenExrReadsBackWithItsChannelsTypesAndRowOrder) {
  const rgbaPicture_t p = gradient(37, 21);  // more than one 16-line ZIP block
  for (const int type : {TINYEXR_PIXELTYPE_HALF, TINYEXR_PIXELTYPE_FLOAT}) {
    SCOPED_TRACE(type == TINYEXR_PIXELTYPE_HALF ? "half" : "float");
    CBinaryFile file;
    const text_t name(type == TINYEXR_PIXELTYPE_HALF ? "half_$F" : "float_$F");
    ASSERT_TRUE(type == TINYEXR_PIXELTYPE_HALF ? saveOpenEXRHalf(file, p, folder(), name, 3)
                                               : saveOpenEXRFloat(file, p, folder(), name, 3));
    const std::string path = (dir_ / (type == TINYEXR_PIXELTYPE_HALF ? "half_3.exr" : "float_3.exr")).string();

    EXRVersion version;
    ASSERT_EQ(ParseEXRVersionFromFile(&version, path.c_str()), TINYEXR_SUCCESS);
    EXRHeader header;
    InitEXRHeader(&header);
    const char* err = nullptr;
    ASSERT_EQ(ParseEXRHeaderFromFile(&header, &version, path.c_str(), &err), TINYEXR_SUCCESS);
    ASSERT_EQ(header.num_channels, 4);
    const char* names[4] = {"A", "B", "G", "R"};
    for (int c = 0; c < 4; ++c) {
      EXPECT_STREQ(header.channels[c].name, names[c]);
      EXPECT_EQ(header.pixel_types[c], type);
      header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
    }
    EXPECT_EQ(header.compression_type, TINYEXR_COMPRESSIONTYPE_ZIP);
    EXPECT_EQ(header.data_window.max_x, 36);
    EXPECT_EQ(header.data_window.max_y, 20);

    EXRImage image;
    InitEXRImage(&image);
    ASSERT_EQ(LoadEXRImageFromFile(&image, &header, path.c_str(), &err), TINYEXR_SUCCESS);
    ASSERT_EQ(image.width, 37);
    ASSERT_EQ(image.height, 21);
    const float tol = type == TINYEXR_PIXELTYPE_HALF ? 1e-3f : 0.0f;
    for (int64_t row = 0; row < 21; ++row) {  // file row 0 is the picture's top row
      for (int64_t x = 0; x < 37; ++x) {
        const rgba_t& want = p.pixels[(20 - row) * 37 + x];
        const float want4[4] = {want.a, want.b, want.g, want.r};
        for (int c = 0; c < 4; ++c) {
          const float got = reinterpret_cast<float**>(image.images)[c][row * 37 + x];
          ASSERT_NEAR(got, want4[c], tol * std::fabs(want4[c]) + tol) << "channel " << names[c] << " row " << row;
        }
      }
    }
    FreeEXRImage(&image);
    FreeEXRHeader(&header);
  }
}

// A link in the folder switched to another folder just before the picture's rename: the
// picture lands in the folder the write began in, or, refused there, fails with its line and
// leaves no temporary.
TEST_F(ImageWriter, AFolderSwitchedUnderTheWriteLeavesNoTemporary) {
  const rgbaPicture_t p = gradient(4, 4);
  const struct {
    const char* file;
    bool (*save)(CBinaryFile&, const rgbaPicture_t&, const text_t&, const text_t&, int32_t);
  } writers[] = {{"img.tga", dravcore::saveTGA}, {"img.exr", dravcore::saveOpenEXRFloat}};
  for (const auto& w : writers) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(w.file) + (refused ? ", refused" : ", written"));
      vlxtest::SwitchedFolder folders("picture_switched");
      folders.switchAtNextRename(refused ? w.file : "");
      CBinaryFile file;
      LogCapture log;
      EXPECT_EQ(w.save(file, p, text_t(folders.out().c_str()), text_t("img"), 1), !refused);
      EXPECT_EQ(LogCapture::errors().size(), refused ? 1u : 0u);
      EXPECT_EQ(folders.first(), std::vector<std::string>{w.file});
      EXPECT_TRUE(folders.second().empty());
    }
  }
}

// A picture past the file-size limit (ulimit -f) is a failed write like any other: the writer's
// line ends with the system's reason, and neither a picture nor a temporary is left.
TEST_F(ImageWriter, APicturePastTheFileSizeLimitGivesTheReason) {
  const rgbaPicture_t p = gradient(64, 64);
  const struct {
    const char* file;
    bool (*save)(CBinaryFile&, const rgbaPicture_t&, const text_t&, const text_t&, int32_t);
    const char* message;
  } writers[] = {{"img.tga", dravcore::saveTGA, "[TGA IO]: Unable to write image data!"},
                 {"img.exr", dravcore::saveOpenEXRFloat, "[OpenEXR]: Error during saving: Cannot write a file."}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.file);
    CBinaryFile file;
    LogCapture log;
    {
      vlxtest::FileSizeLimit limit(1024);
      EXPECT_FALSE(w.save(file, p, folder(), text_t("img"), 1));
    }
    EXPECT_EQ(
        LogCapture::errors(),
        std::vector<std::string>{std::string(w.message) + "| FILE=" + (dir_ / w.file).string() + " (File too large)"});
    EXPECT_TRUE(filesIn(dir_).empty());
  }
}

TEST_F(ImageWriter, NamesFramesAndFailures) {
  rgbaPicture_t p = gradient(4, 4);
  CBinaryFile file;
  LogCapture log;

  // Empty folder or name: no file and no message.
  EXPECT_FALSE(saveTGA(file, p, text_t(""), text_t("x"), 1));
  EXPECT_FALSE(saveOpenEXRHalf(file, p, folder(), text_t(""), 1));
  EXPECT_TRUE(LogCapture::errors().empty());
  EXPECT_TRUE(filesIn(dir_).empty());

  // A name without a frame token: every frame replaces the same file.
  ASSERT_TRUE(saveTGA(file, p, folder(), text_t("still"), 1));
  p.pixels[0].r = 1.0f;
  ASSERT_TRUE(saveTGA(file, p, folder(), text_t("still"), 2));
  EXPECT_EQ(readBytes(dir_ / "still.tga")[20], 255);
  EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"still.tga"});

  // A frame token in the folder names a folder per frame.
  ASSERT_TRUE(saveOpenEXRFloat(file, p, folder("pics/$F"), text_t("img"), 12));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "pics" / "12" / "img.exr"));
  fs::remove_all(dir_ / "pics");

  // A folder that cannot be created: the writers' error lines, nothing left behind.
  std::ofstream(dir_ / "blocker") << "a file, not a folder";
  const text_t blocked = folder("blocker/sub");
  EXPECT_FALSE(saveTGA(file, p, blocked, text_t("a"), 1));
  EXPECT_FALSE(saveOpenEXRFloat(file, p, blocked, text_t("a"), 1));
  const std::string path = (dir_ / "blocker" / "sub" / "a").string();
  ASSERT_EQ(LogCapture::errors().size(), 2u);
  EXPECT_EQ(LogCapture::errors()[0],
            "[TGA IO]: Unable to open file for writing!| FILE=" + path + ".tga (Not a directory)");
  EXPECT_EQ(LogCapture::errors()[1],
            "[OpenEXR]: Error during saving: Cannot write a file.| FILE=" + path + ".exr (Not a directory)");

  // Sizes the TGA header cannot hold are refused before any pixel is written.
  rgbaPicture_t wide;
  ASSERT_TRUE(wide.init(65536, 1));
  EXPECT_FALSE(saveTGA(file, wide, folder(), text_t("wide"), 1));
  EXPECT_EQ(LogCapture::errors().back(), "[TGA IO]: Unable to write image size!| FILE=" + (dir_ / "wide.tga").string());
  EXPECT_EQ(filesIn(dir_).size(), 2u);  // still.tga and blocker only

  EXPECT_FALSE(dravcore::saveOpenEXR(text_t(""), &p.pixels[0].r, 4, 4, 1));
  EXPECT_EQ(LogCapture::errors().back(), "[OpenEXR]: Invalid input data!");
}

TEST_F(ImageWriter, SaveImageCopiesTheCornerAndNeverReadsPastThePaddedImage) {
  // A 4 x 3 padded image; pixel (x, y) has red x / 10 and green y / 10.
  dravcore::GArray<rgba_t> image;
  ASSERT_TRUE(image.resize(12));
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 4; ++x) image[y * 4 + x] = rgba_t{0.1f * x, 0.1f * y, 0.0f, 1.0f};

  ASSERT_TRUE(dravcore::saveImage(image, 4, 3, 2, 2, folder(), text_t("corner"), 0, dravcore::kPictureTGA));
  std::vector<uint8_t> bytes = readBytes(dir_ / "corner.tga");
  ASSERT_EQ(bytes.size(), 18u + 16u);
  EXPECT_EQ(bytes[12], 2);
  EXPECT_EQ(bytes[14], 2);
  EXPECT_EQ(bytes[18 + 4 + 2], 25);  // (1, 0): red 0.1
  EXPECT_EQ(bytes[18 + 8 + 1], 25);  // (0, 1): green 0.1, from the padded row 1

  // A remembered size larger than the image is clamped to it.
  ASSERT_TRUE(dravcore::saveImage(image, 4, 3, 640, 480, folder(), text_t("clamped"), 0, dravcore::kPictureTGA));
  bytes = readBytes(dir_ / "clamped.tga");
  EXPECT_EQ(bytes.size(), 18u + 4u * 12u);

  // No picture asked for, or nothing to save.
  EXPECT_TRUE(dravcore::saveImage(image, 4, 3, 4, 3, text_t(""), text_t("x"), 0, dravcore::kPictureTGA));
  EXPECT_FALSE(dravcore::saveImage(image, 0, 3, 4, 3, folder(), text_t("x"), 0, dravcore::kPictureTGA));
  EXPECT_FALSE(dravcore::saveImage(image, 8, 8, 4, 3, folder(), text_t("x"), 0, dravcore::kPictureTGA));
  EXPECT_FALSE(fs::exists(dir_ / "x.tga"));
}

}  // namespace
