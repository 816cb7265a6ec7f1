// ReadFieldScalar / ReadFieldVector3 on native field files.
#include "core_system/binary_file.h"
#include "core_system/paths.h"
#include "math/field_file.h"
#include "render_fixture.h"

namespace {

using rtest::LoadedScene;

// Writes a 6 by 5 by 4 float field into the fields_7 scratch folder, creating the folder first,
// with voxel (i, j, k) holding offset + i + 10j + 100k.
void writeField(const std::string& file, float offset) {
  dravcore::CDataField3D<float> f;
  ASSERT_TRUE(f.resize(0.5f, -2, 0, 1, 6, 5, 4, 2));
  // The digits encode the index, so with offset 0 voxel (1, 2, 3) holds 321, and any sample can be
  // checked by hand.
  for (int64_t k = 0; k < 4; ++k)
    for (int64_t j = 0; j < 5; ++j)
      for (int64_t i = 0; i < 6; ++i) f.at(i, j, k) = offset + i + 10.0f * j + 100.0f * k;
  dravcore::CBinaryFile bf;
  dravcore::text_t path;
  // The folder is fields_7 because the scenes below give frame 7, and folderParam's "$F" resolves
  // to it.
  path.assign((rtest::scratchDir() + "fields_7/" + file).c_str());
  dravcore::text_t folder;
  folder.assign((rtest::scratchDir() + "fields_7").c_str());
  dravcore::ensureDirectory(folder);
  ASSERT_TRUE(dravcore::writeFieldFile(bf, f, path));
}

std::string folderParam() { return rtest::scratchDir() + "fields_$F"; }

TEST(FieldShaders, ScalarSamplesTheFieldAtTheFramesPath) {
  writeField("temp.vlx1", 0.0f);
  LoadedScene s(
      rtest::withCamera("\"shaders\": [{\"name\": \"t\", \"shader\": \"ReadFieldScalar\", \"params\": {\"frame\": 7, "
                        "\"folder\": \"" +
                        folderParam() + "\", \"file\": \"temp\"}}]"));
  // Minimum corner: voxel (0, 0, 0) at world (-1, 0, 0.5).
  EXPECT_EQ(s.eval<float>("t", {-1.0f, 0.0f, 0.5f}), 0.0f);
  // The point lies 0.25 world units, half a 0.5 voxel, past the corner on each axis. Since the
  // values are linear in i, j and k, the blend is 0.5 * 1 + 0.5 * 10 + 0.5 * 100 = 55.5.
  EXPECT_FLOAT_EQ(s.eval<float>("t", {-0.75f, 0.25f, 0.75f}), 0.5f + 5.0f + 50.0f);
  EXPECT_EQ(s.eval<float>("t", {1.5f, 0.0f, 0.5f}), 0.0f);  // local x = 5 >= n - 1.01
  EXPECT_TRUE(s.scene.instances[0].ok);

  // A file that does not load fails the instance (vlxrender exits 3); it reads 0.
  LoadedScene missing(
      rtest::withCamera("\"shaders\": [{\"name\": \"t\", \"shader\": \"ReadFieldScalar\", \"params\": {\"frame\": 7, "
                        "\"folder\": \"" +
                        folderParam() + "\", \"file\": \"absent\"}}]"));
  EXPECT_FALSE(missing.scene.instances[0].ok);
  EXPECT_EQ(missing.eval<float>("t", {-0.75f, 0.25f, 0.75f}), 0.0f);
}

// The three component files differ only by offset 1, 2 and 3. At the minimum corner the vector
// should therefore read (1, 2, 3).
TEST(FieldShaders, VectorIsUsedOnlyWhole) {
  writeField("vx.vlx1", 1.0f);
  writeField("vy.vlx1", 2.0f);
  writeField("vz.vlx1", 3.0f);
  // Only fileZ varies, so the second block can leave z unloadable while x and y load.
  auto scene = [&](const char* z) {
    return rtest::withCamera(
        "\"shaders\": [{\"name\": \"v\", \"shader\": \"ReadFieldVector3\", \"params\": {\"frame\": 7, "
        "\"folder\": \"" +
        folderParam() + "\", \"fileX\": \"vx\", \"fileY\": \"vy\", \"fileZ\": \"" + z + "\"}}]");
  };
  {
    LoadedScene s(scene("vz"));
    mray::Object moved;
    moved.translate[1] = 10.0f;  // the vector shader samples in object space
    // With the object moved by 10 on y, world (-1, 10, 0.5) is object (-1, 0, 0.5), which is voxel
    // (0, 0, 0).
    const miVector v = s.eval<miVector>("v", {-1.0f, 10.0f, 0.5f}, &moved);
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, 2.0f);
    EXPECT_EQ(v.z, 3.0f);
    EXPECT_TRUE(s.scene.instances[0].ok);
  }
  {
    // Only the z file is absent, yet the instance fails and all three components read 0, not just
    // z.
    LoadedScene s(scene("missing"));
    EXPECT_FALSE(s.scene.instances[0].ok);
    const miVector v = s.eval<miVector>("v", {-1.0f, 0.0f, 0.5f});
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_EQ(v.z, 0.0f);
  }
}

}  // namespace
