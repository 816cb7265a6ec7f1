// PackedVolumeShader: a small plume (density and temperature) packed with its colour graphs,
// its fields stored every way the shader reads them, rendered through the renderer stand-in.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core_system/binary_file.h"
#include "core_system/paths.h"
#include "math/field_file.h"
#include "mediums/medium_packer.h"
#include "mediums/mediums.h"
#include "render_fixture.h"
#include "tests/common/vdb_fixture.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_read.h"

namespace {

namespace md = dravcore::mediums;
using rtest::LoadedScene;
using rtest::logHas;

constexpr int kFrame = 5;

// A ball of smoke with a hot core, on 1/16 voxels around the origin.
vlxtest::vdbFloatGrid_t plumeGrid(const char* name, bool temperature) {
  vlxtest::vdbFloatGrid_t g;
  g.name = name;
  g.voxelSize = 1.0 / 16;
  g.lo = {-14, -14, -14};
  g.hi = {15, 15, 15};
  g.voxel = [temperature](int i, int j, int k) -> std::optional<float> {
    const int r2 = i * i + j * j + k * k;
    if (r2 >= 13 * 13) return std::nullopt;
    return temperature ? (r2 < 36 ? 1.0f : 0.0f) : 1.0f;
  };
  return g;
}

std::string folder(const std::string& name) {
  const std::string f = rtest::scratchDir() + name + "/";
  dravcore::text_t t;
  t.assign(f.c_str());
  dravcore::ensureDirectory(t);
  return f;
}

// The grid's native field file, converted from the grid as OpenVDB writes it (a .vdb beside it).
void writeNative(const std::string& path, const vlxtest::vdbFloatGrid_t& grid) {
  const std::string vdb = path + ".vdb";
  vlxtest::writeVdbFloatGrids(vdb, {grid});
  const auto read = openvdb::gridPtrCast<openvdb::FloatGrid>(dravcore::readVdbGrid(vdb, grid.name));
  std::remove(vdb.c_str());
  ASSERT_TRUE(read);
  dravcore::CDataField3D<float> field;
  ASSERT_TRUE(dravcore::floatGridToField(*read, field));
  dravcore::CBinaryFile file;
  dravcore::text_t p;
  p.assign(path.c_str());
  ASSERT_TRUE(dravcore::writeFieldFile(file, field, p));
}

// The plume's graphs: blackbody fire over the temperature, smoke from the density.
void writePacked(const std::string& path, uint64_t mode, const char* pathTemplate, float smearScale = 0.0f) {
  auto density = std::make_shared<dravcore::fieldGrid_t>();
  auto temperature = std::make_shared<dravcore::fieldGrid_t>();
  density->setName("density");
  temperature->setName("temperature");
  md::colourInput_t extinction(md::create<md::md1FieldtoRGB_t>(density, dravcore::vec3_t<float>(1.5f)));
  md::colourInput_t scattering(md::create<md::md1FieldtoRGB_t>(density, dravcore::vec3_t<float>(1.0f)));
  md::scalarInput_t heat(md::create<md::mdFieldSingle_t>(temperature, 1.0f));
  md::colourInput_t fire(md::create<md::mdBlackbody>(heat.get(), 0.0f, 1.0f / 0.35f, 1.0f, 0.5f, 6.0f));
  const md::mdVectorBase_t* graphs[md::kPackedGraphs] = {fire.get(),       extinction.get(), extinction.get(),
                                                         scattering.get(), nullptr,          nullptr};
  md::packedHeader_t header;
  header.mode = mode;
  header.smearScale = smearScale;
  md::byteBuffer_t bytes;
  ASSERT_TRUE(md::buildPackedFile(bytes, header, pathTemplate, graphs));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

std::string packedScene(const std::string& dir, const std::string& fileName, int formatOverride = -1,
                        float smearWeight = 0.0f) {
  return "{\"image\": {\"width\": 24, \"height\": 20, \"background\": [0.1, 0.2, 0.3, 0.25]}, "
         "\"camera\": {\"position\": [0, 0, 3], \"lookAt\": [0, 0, 0], \"fov\": 40}, \"shaders\": ["
         "{\"name\": \"p\", \"shader\": \"PackedVolumeShader\", \"params\": {\"step\": 0.05, \"frame\": " +
         std::to_string(kFrame) + ", \"formatOverride\": " + std::to_string(formatOverride) + ", \"folder\": \"" + dir +
         "\", \"fileName\": \"" + fileName + "\", \"phaseG\": 0.2, \"smearWeight\": " + std::to_string(smearWeight) +
         "}}], "
         "\"objects\": [{\"min\": [-1, -1, -1], \"max\": [1, 1, 1], \"volume\": \"p\"}], "
         "\"lights\": [{\"type\": \"directional\", \"direction\": [0, -1, -1]}]}";
}

std::vector<float> render(const std::string& scene, int threads = 2) {
  LoadedScene s(scene);
  std::vector<float> rgba;
  s.renderer.render(s.scene, rgba, threads);
  return rgba;
}

const float* pixel(const std::vector<float>& rgba, int x, int y) { return rgba.data() + (y * 24 + x) * 4; }

TEST(PackedVolumeShader, PlumeRendersAlikeFromNativeVdbAndOneFilePerFrame) {
  const auto density = plumeGrid("density", false), temperature = plumeGrid("temperature", true);
  // Native files and .vdb files per field, named by "$FIELDNAME_$F3"; one .vdb per frame
  // holding both grids (the template without the field's name).
  const std::string native = folder("native"), perField = folder("per_field"), perFrame = folder("per_frame");
  writeNative(native + "density_005.vlx1", density);
  writeNative(native + "temperature_005.vlx1", temperature);
  vlxtest::writeVdbFloatGrids(perField + "density_005.vdb", {density});
  vlxtest::writeVdbFloatGrids(perField + "temperature_005.vdb", {temperature});
  vlxtest::writeVdbFloatGrids(perFrame + "frame_005.vdb", {density, temperature});
  writePacked(native + "plume_0005.vlx1sh", 0, "$FIELDNAME_$F3");
  writePacked(perField + "plume_0005.vlx1sh", 1, "$FIELDNAME_$F3");
  writePacked(perFrame + "plume.vlx1sh", 1, "frame_$F3");

  const std::vector<float> a = render(packedScene(native, "plume_$F4"));
  const std::vector<float> b = render(packedScene(perField, "plume_$F4"));
  const std::vector<float> c = render(packedScene(perFrame, "plume"), 8);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  const float* centre = pixel(a, 12, 10);
  EXPECT_GT(centre[3], 0.8f);              // smoke
  EXPECT_GT(centre[0], 2.0f * centre[2]);  // seen through it, the hot core: red well above blue
  EXPECT_EQ(pixel(a, 0, 0)[3], 0.25f);     // a corner ray misses the ball and keeps the background
  // Override 7 loads .vdb files whatever the packed file says: there are none beside the
  // native files, so every ray keeps the background.
  const std::vector<float> none = render(packedScene(native, "plume_$F4", 7));
  for (size_t i = 0; i < none.size(); i += 4) {
    EXPECT_EQ(none[i], 0.1f);
    EXPECT_EQ(none[i + 3], 0.25f);
  }
}

// Unsmeared shadow rays read the light-absorption graph eight samples per call. A smear of
// zero length (the file has no velocity graph) sends every ray through the march's one
// sample at a time path with the same values, so both images agree bit for bit.
TEST(PackedVolumeShader, BatchedShadowSamplesMatchOneAtATime) {
  const std::string dir = folder("batched");
  writeNative(dir + "density_005.vlx1", plumeGrid("density", false));
  writeNative(dir + "temperature_005.vlx1", plumeGrid("temperature", true));
  writePacked(dir + "plume.vlx1sh", 0, "$FIELDNAME_$F3", 1.0f);
  const std::vector<float> batched = render(packedScene(dir, "plume"));
  const std::vector<float> oneAtATime = render(packedScene(dir, "plume", -1, 1.0f));
  EXPECT_EQ(batched, oneAtATime);
  EXPECT_GT(pixel(batched, 12, 10)[3], 0.8f);
}

// Field files that do not load leave their fields empty: the instance keeps rendering (the
// mediums reading those fields give 0 there), each file gives its line, and vlxrender writes
// the image and exits 3. Without the temperature the fire goes out but the smoke stays as
// the full render has it (alpha alike everywhere); without any field nothing is left.
TEST(PackedVolumeShader, FieldFilesThatDoNotLoadRenderEmpty) {
  const auto density = plumeGrid("density", false), temperature = plumeGrid("temperature", true);
  const std::string whole = folder("fields_whole");
  writeNative(whole + "density_005.vlx1", density);
  writeNative(whole + "temperature_005.vlx1", temperature);
  writePacked(whole + "plume.vlx1sh", 0, "$FIELDNAME_$F3");
  const std::vector<float> full = render(packedScene(whole, "plume"));

  // The temperature file absent, a folder or cut inside its voxels; or no field file at all.
  enum class Fault { kAbsent, kFolder, kTruncated, kNoFields };
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {{"temperature absent", Fault::kAbsent},
               {"temperature a folder", Fault::kFolder},
               {"temperature truncated", Fault::kTruncated},
               {"all fields absent", Fault::kNoFields}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = folder(std::string("fields_") + std::to_string(static_cast<int>(c.fault)));
    writePacked(dir + "plume.vlx1sh", 0, "$FIELDNAME_$F3");
    std::vector<std::string> failing = {"temperature_005.vlx1"};
    if (c.fault == Fault::kNoFields) failing.insert(failing.begin(), "density_005.vlx1");
    else writeNative(dir + "density_005.vlx1", density);
    if (c.fault == Fault::kFolder) {
      std::filesystem::create_directory(dir + "temperature_005.vlx1");
    } else if (c.fault == Fault::kTruncated) {
      writeNative(dir + "temperature_005.vlx1", temperature);
      std::filesystem::resize_file(dir + "temperature_005.vlx1",
                                   std::filesystem::file_size(dir + "temperature_005.vlx1") / 2);
    }
    const bool smoke = c.fault != Fault::kNoFields;
    mray::clearLog();
    std::vector<float> rgba;
    {
      LoadedScene s(packedScene(dir, "plume"));
      EXPECT_TRUE(s.scene.instances[0].ok);
      for (const std::string& file : failing)
        EXPECT_TRUE(logHas("[PackedVolumeShader]: Unable to load vlx1 grid! " + dir + file)) << file;
      s.renderer.render(s.scene, rgba, 2);
    }
    ASSERT_EQ(rgba.size(), full.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
      if (smoke) {
        ASSERT_EQ(rgba[i + 3], full[i + 3]) << i / 4;
      } else {
        ASSERT_EQ(rgba[i], 0.1f) << i / 4;
        ASSERT_EQ(rgba[i + 3], 0.25f) << i / 4;
      }
    }
    if (smoke) {
      EXPECT_GT(pixel(rgba, 12, 10)[3], 0.8f);                           // the smoke
      EXPECT_LT(pixel(rgba, 12, 10)[0], 0.5f * pixel(full, 12, 10)[0]);  // without the fire
    }

    const std::string scene = dir + "scene.json", image = dir + "image.png";
    std::ofstream(scene) << packedScene(dir, "plume");
    rtest::run_t r = rtest::runVlxrender("'" + scene + "' -o '" + image + "'");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find(std::to_string(failing.size()) + " field file(s) of packed volumes did not load"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(std::filesystem::is_regular_file(image));
    EXPECT_EQ(rtest::runVlxrender("'" + scene + "' -o '" + image + "' --keep-going").status, 0);
  }
  // With every field in place vlxrender exits 0.
  std::ofstream(whole + "scene.json") << packedScene(whole, "plume");
  EXPECT_EQ(rtest::runVlxrender("'" + whole + "scene.json' -o '" + whole + "image.png'").status, 0);
}

// A packed file that cannot be read (absent, a folder, empty, cut short, not ours) fails the
// instance; the render leaves every pixel at the background.
TEST(PackedVolumeShader, UnreadablePackedFileFailsTheInstance) {
  const std::string dir = folder("damaged");
  writeNative(dir + "density_005.vlx1", plumeGrid("density", false));
  writeNative(dir + "temperature_005.vlx1", plumeGrid("temperature", true));
  writePacked(dir + "whole.vlx1sh", 0, "$FIELDNAME_$F3");
  std::ifstream in(dir + "whole.vlx1sh", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir + "truncated.vlx1sh", std::ios::binary).write(bytes.data(), bytes.size() - 9);
  std::ofstream(dir + "empty.vlx1sh", std::ios::binary).flush();
  std::string wrongMagic = bytes;
  wrongMagic[0] = 1;
  std::ofstream(dir + "magic.vlx1sh", std::ios::binary) << wrongMagic;
  dravcore::text_t sub;
  sub.assign((dir + "folder.vlx1sh").c_str());
  dravcore::ensureDirectory(sub);
  for (const char* name : {"absent", "folder", "empty", "truncated", "magic"}) {
    SCOPED_TRACE(name);
    LoadedScene s(packedScene(dir, name));
    EXPECT_FALSE(s.scene.instances[0].ok);
    std::vector<float> rgba;
    s.renderer.render(s.scene, rgba, 2);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      ASSERT_EQ(rgba[i], 0.1f) << i / 4;
      ASSERT_EQ(rgba[i + 3], 0.25f) << i / 4;
    }
  }
  LoadedScene whole(packedScene(dir, "whole"));
  EXPECT_TRUE(whole.scene.instances[0].ok);
}

}  // namespace
