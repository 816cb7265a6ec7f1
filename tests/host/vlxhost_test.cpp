// vlxhost end to end: listings, commands, scene runs and refused scenes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_test_util.h"
#include "tests/common/at_once.h"
#include "tests/common/other_user.h"

using hosttest::Contains;
using hosttest::RunVlxhost;

namespace {

// Position of `part` in `text`, failing the test when absent.
size_t At(const std::string& text, const std::string& part) {
  size_t pos = text.find(part);
  EXPECT_NE(pos, std::string::npos) << "missing: " << part;
  return pos;
}

// A scene of both plug-ins that writes one .vdb per frame into `fields` of the working folder.
const char* const kBothPluginsScene = R"({
    "plugins": ["SoftimageVortalis", "vlx_openvdb_io"], "frames": {"start": 1, "end": 1},
    "nodes": {
      "density": {"type": "VLX_Field", "ports": {"Field Name": "density"}},
      "grid": {"type": "VLX_ResizeField", "ports": {"Voxelsize": 0.5, "Minpos": [0, 0, 0], "Maxpos": [1, 1, 1]}},
      "write": {"type": "VLX_FieldIO", "ports": {"IOMode": 2, "Format": 1, "FolderPath": "fields",
                "Name": "$FIELDNAME_$F4", "IOFrame": 1, "Flags": [true, false, true]}}},
    "connections": [["density", "VLX Field", "grid", "FieldIn"], ["density", "VLX Field", "write", "Field"]],
    "evaluate": [["grid", "Status"], ["write", "Status"]], "commands": [[1, "VLX_openwin"]]})";

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

std::string SceneText(const std::string& nodes, const std::string& connections = "[]",
                      const std::string& evaluate = "[]", const std::string& more = "") {
  return std::string("{\"plugins\": [\"") + VLXHOST_TEST_PLUGIN + "\"]," + more +
         " \"nodes\": " + nodes + ", \"connections\": " + connections +
         ", \"evaluate\": " + evaluate + "}";
}

}  // namespace

TEST(Vlxhost, InfoListsRegistrationsInOrderWithTheLog) {
  // By name: lib<NAME>.so in the lib folder beside vlxhost's bin folder.
  hosttest::RunResult r = RunVlxhost({"info", "vlxhost_test_plugin"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& o = r.out;
  size_t steps[] = {
      At(o, "[8] [HT]: loading"),
      At(o, "libvlxhost_test_plugin.so\n  name \"HostTest\", version 2.3"),
      At(o,
         "  node HT_Producer\n    display name \"HT_Producer\", threading 1, colour 96 96 96, "
         "categories \"HostTest\""),
      At(o,
         "    custom type \"HT_Ref\": display \"HT_Ref\", description \"test reference\", colour "
         "10 20 30"),
      At(o, "    port group 100: instances 1..1, name \"\""),
      At(o, "    input 0 \"Kind\": long(2) single(1) singleton(1), group 100, default 1\n"),
      At(o, "    output 200 \"Ref\": custom(65536){HT_Ref} single(1) singleton(1), group 100\n"),
      At(o, "  node HT_Consumer"),
      At(o, "    input 0 \"Values\": float(4) single(1) per-point(2), group 100, no default"),
      At(o, "  node HT_Text"),
      At(o, "  display HT_Display"),
      At(o,
         "  command HT_GetOrigin: script \"HT_GetOrigin\", description \"Returns the folder of the "
         "test "
         "plug-in\", return value on, arguments 0, flag 0x800000 on"),
      At(o,
         "  command HT_NoCallbacks: script \"HT_NoCallbacks\", description \"\", return value off"),
      At(o, "[16] HostTest has been unloaded."),
      At(o, "assertion failures: 0"),
  };
  for (size_t i = 1; i < sizeof steps / sizeof steps[0]; ++i)
    EXPECT_LT(steps[i - 1], steps[i]) << "step " << i;

  // A plug-in that does not load is named once in its line, shown as every line shows a path:
  // an escape byte as '?', never sent to the terminal.
  const struct {
    std::string path, shown;
  } missing[] = {{"/nonexistent/libNope.so", "/nonexistent/libNope.so"},
                 {"/nonexistent/\x1b[31mlibNope.so", "/nonexistent/?[31mlibNope.so"}};
  for (const auto& m : missing) {
    r = RunVlxhost({"info", m.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("vlxhost: cannot load plug-in " + m.shown + ": ", 0), 0u) << r.err;
    EXPECT_EQ(CountOf(r.err, "libNope.so"), 1u) << r.err;
    EXPECT_FALSE(Contains(r.err, "\x1b")) << r.err;
  }
}

TEST(Vlxhost, CommandPrintsTheReturnValue) {
  hosttest::RunResult r = RunVlxhost({"command", VLXHOST_TEST_PLUGIN, "HT_GetOrigin"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string path = VLXHOST_TEST_PLUGIN;
  std::string folder = path.substr(0, path.rfind('/') + 1);
  EXPECT_TRUE(Contains(r.out, "ReturnValue: " + folder + "\n")) << r.out;

  EXPECT_EQ(RunVlxhost({"command", VLXHOST_TEST_PLUGIN, "HT_NoCallbacks"}).status, 2);
  EXPECT_EQ(RunVlxhost({"command", VLXHOST_TEST_PLUGIN, "HT_Unknown"}).status, 2);
  EXPECT_EQ(RunVlxhost({"command", VLXHOST_TEST_PLUGIN}).status, 1);
}

TEST(Vlxhost, RunsASceneFrameByFrame) {
  vlxtest::ScratchDir dir("vlxhost_test");
  // A unit quad moved by (2, 0, 0): 4 points, 2 triangles, centroid (2.5, 0.5, 0).
  dir.write("meshes/quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
  std::string scene = dir.write(
      "scene.json",
      SceneText(
          R"({
      "a":     {"type": "HT_Producer", "ports": {"Value": 1.5}},
      "b":     {"type": "HT_Producer", "ports": {"Value": {"keys": [[1, 2], [3, 4]]}}},
      "sum":   {"type": "HT_Consumer"},
      "clock": {"type": "HT_Clock"},
      "ops":   {"type": "HT_ArrayOps", "ports": {"Numbers": [1, 2], "Counts": [1, 2, 3]}},
      "geo":   {"type": "HT_GeometryInfo", "ports": {"Mesh": {"obj": "meshes/quad.obj",
                "transform": [1,0,0,0, 0,1,0,0, 0,0,1,0, 2,0,0,1]}}}})",
          R"([["a", "Ref", "sum", "Refs"], ["b", "Ref", "sum", "Refs"], ["clock", "Frame", "ops", "Scale"]])",
          R"([["sum", "Sum"], ["sum", "Count"], ["ops", "Scaled"], ["ops", "Total"],
          ["geo", "TriangleCount"], ["geo", "Centroid"]])",
          R"("frames": {"start": 1, "end": 3, "rate": 24},)"));

  hosttest::RunResult r = RunVlxhost({"run", scene, "--print-values"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"value frame 1 sum.Sum = 3.5", "value frame 2 sum.Sum = 4.5", "value frame 3 sum.Count = 2",
        "value frame 3 ops.Scaled = [3, 6]", "value frame 1 ops.Total = 6",
        "value frame 2 geo.TriangleCount = 2", "value frame 1 geo.Centroid = (2.5, 0.5, 0)",
        "[8] [HT] Consumer: 2 values, sum 5.500000"})
    EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
  // Once per frame: the pull of Count reuses what the pull of Sum evaluated.
  EXPECT_EQ(CountOf(r.out, "[HT] Consumer"), 3u);
  EXPECT_LT(At(r.out, "[HT] Consumer"), At(r.out, "[16] HostTest has been unloaded."));
  for (const char* line : {"vlxhost: frame 1 (1/3)", "vlxhost: frame 3 (3/3)"})
    EXPECT_TRUE(Contains(r.err, line)) << r.err;

  r = RunVlxhost({"run", scene, "--frames", "2-2", "--print-values"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountOf(r.out, "value frame 2 sum.Sum"), 1u);
  EXPECT_EQ(CountOf(r.out, "value frame 1"), 0u);
  EXPECT_EQ(RunVlxhost({"run", scene, "--frames", "3-1"}).status, 1);
}

TEST(Vlxhost, BrokenScenesAreRefusedNamingThePlace) {
  vlxtest::ScratchDir dir("vlxhost_test");
  dir.write("tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  dir.write("bad.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 5\n");
  // Files a name cut at a NUL byte would overwrite, written anew for each case: the folder's and
  // the file's before the NUL.
  const std::vector<std::string> victims = {dir.file("victim/density_0001.vdb"),
                                            dir.file("victim.vdb")};
  for (const std::string& victim : victims) dir.write(victim.substr(dir.str().size() + 1), "");
  dir.write("scene.json", "");
  const std::vector<std::string> entries = dir.entries();
  const std::string prod = R"("a": {"type": "HT_Producer"})";
  // A field written or read by a FieldIO node of `ports` (.vdb, frame 1).
  const auto fieldIO = [](const std::string& ports) {
    return std::string(
               R"({"plugins": ["SoftimageVortalis", "vlx_openvdb_io"], "frames": {"start": 1, "end": 1},
        "nodes": {"density": {"type": "VLX_Field", "ports": {"Field Name": "density"}},
          "grid": {"type": "VLX_ResizeField", "ports": {"Voxelsize": 0.5, "Minpos": [0, 0, 0], "Maxpos": [1, 1, 1]}},
          "io": {"type": "VLX_FieldIO", "ports": {"Format": 1, "GridName": "$FIELDNAME", "IOFrame": 1,
                 "Flags": [true, false, true], )") +
           ports + R"(}}},
        "connections": [["density", "VLX Field", "grid", "FieldIn"], ["density", "VLX Field", "io", "Field"]],
        "evaluate": [["grid", "Status"], ["io", "Status"]]})";
  };
  const std::string nul = " holds a NUL byte: no file or folder is named so";
  const struct {
    const char* what;
    std::string text;
    std::string error;  // after "<scene file>: "
  } cases[] = {
      {"not JSON", "{", "invalid JSON"},
      // Any string of a scene holding a NUL byte is refused as the scene loads, before anything
      // is read or written under the name cut at it.
      {"NUL in a written folder",
       fieldIO(R"("IOMode": 2, "Name": "$FIELDNAME_$F4", "FolderPath": ")" + dir.str() +
               R"(/victim\u0000/../out")"),
       "nodes.io.ports.FolderPath: the text \"" + dir.str() + "/victim?/../out\"" + nul},
      {"NUL in a written name",
       fieldIO(R"("IOMode": 2, "Name": "victim\u0000backup", "FolderPath": ")" + dir.str() + "\""),
       "nodes.io.ports.Name: the text \"victim?backup\"" + nul},
      {"NUL in a read name",
       fieldIO(R"("IOMode": 1, "Name": "smoke_ball\u0000other", "FolderPath": ")" VLX_SOURCE_DIR
               R"(/examples/data")"),
       "nodes.io.ports.Name: the text \"smoke_ball?other\"" + nul},
      {"NUL in an OBJ path",
       R"({"plugins": ["SoftimageVortalis"], "nodes": {"torus": {"type": "VLX_GeometryToSDF",
           "ports": {"Trimesh": {"obj": "tri.obj\u0000.bak"}}}}, "evaluate": [["torus", "SDF"]]})",
       "nodes.torus.ports.Trimesh.obj: the text \"tri.obj?.bak\"" + nul},
      {"NUL in a node's name", SceneText(R"({"a\u0000b": {"type": "HT_Producer"}})"),
       "nodes.a?b: the key \"a?b\"" + nul},
      {"unknown top-level key", R"({"nodez": {}, "evaluate": []})", "nodez: unknown key"},
      {"unknown plug-in", R"({"plugins": ["NoSuchPlugin"], "nodes": {}, "evaluate": []})",
       "plugins[0]: plug-in not found: "},
      {"frames out of order", SceneText("{}", "[]", "[]", R"("frames": {"start": 5, "end": 1},)"),
       "frames: start 5 is after end 1"},
      {"frame not an integer", SceneText("{}", "[]", "[]", R"("frames": {"start": "1"},)"),
       "frames.start: expected an integer, found string"},
      {"unknown node type", SceneText(R"({"x": {"type": "HT_Nope"}})"),
       "nodes.x.type: unknown node type \"HT_Nope\""},
      {"unknown port", SceneText(R"({"s": {"type": "HT_Consumer", "ports": {"Nope": 1}}})"),
       "nodes.s.ports.Nope: unknown input port of HT_Consumer"},
      {"value on an output", SceneText(R"({"c": {"type": "HT_Clock", "ports": {"Frame": 1}}})"),
       "nodes.c.ports.Frame: \"Frame\" is an output of HT_Clock; only inputs take values"},
      {"wrong kind", SceneText(R"({"c": {"type": "HT_Clock", "ports": {"Offset": "1"}}})"),
       "nodes.c.ports.Offset: expected a number, found string"},
      {"wrong array element",
       SceneText(R"({"o": {"type": "HT_ArrayOps", "ports": {"Numbers": [1, true]}}})"),
       "nodes.o.ports.Numbers: [1]: expected a number, found boolean"},
      {"integer out of range",
       SceneText(R"({"o": {"type": "HT_ArrayOps", "ports": {"Counts": 4294967296}}})"),
       "nodes.o.ports.Counts: expected an integer or an array of integers"},
      {"value on a custom port",
       SceneText(R"({"s": {"type": "HT_Consumer", "ports": {"Refs": 1}}})"),
       "nodes.s.ports.Refs: a custom-typed port takes a connection, not a value"},
      {"per-point value on a singleton port",
       SceneText(R"({"c": {"type": "HT_Clock", "ports": {"Offset": {"per_point": [1]}}}})"),
       "nodes.c.ports.Offset: \"per_point\" values need a per-point port"},
      {"missing mesh",
       SceneText(
           R"({"g": {"type": "HT_GeometryInfo", "ports": {"Mesh": {"obj": "missing.obj"}}}})"),
       "nodes.g.ports.Mesh: file not found: missing.obj"},
      {"bad mesh",
       SceneText(R"({"g": {"type": "HT_GeometryInfo", "ports": {"Mesh": {"obj": "bad.obj"}}}})"),
       "nodes.g.ports.Mesh: bad.obj: line 4: face index 5 out of range (3 vertices)"},
      {"bad transform",
       SceneText(
           R"({"g": {"type": "HT_GeometryInfo", "ports": {"Mesh": {"obj": "tri.obj", "transform": [1, 0]}}}})"),
       "nodes.g.ports.Mesh.transform: expected [16 numbers], found array"},
      {"keys out of order",
       SceneText(R"({"c": {"type": "HT_Clock", "ports": {"Offset": {"keys": [[2, 0], [1, 1]]}}}})"),
       "nodes.c.ports.Offset.keys[1]: key frames must increase"},
      {"keys of different shapes",
       SceneText(
           R"({"o": {"type": "HT_ArrayOps", "ports": {"Counts": {"keys": [[1, [1]], [2, [1, 2]]]}}}})"),
       "nodes.o.ports.Counts.keys[1]: the value's shape differs from the key before it"},
      {"connection to an unknown node",
       SceneText("{" + prod + "}", R"([["a", "Ref", "ghost", "Refs"]])"),
       "connections[0]: unknown node \"ghost\""},
      {"connection from an input",
       SceneText("{" + prod + R"(, "s": {"type": "HT_Consumer"}})",
                 R"([["a", "Kind", "s", "Refs"]])"),
       "connections[0]: \"Kind\" is not an output of HT_Producer"},
      {"connection of another type",
       SceneText(R"({"c": {"type": "HT_Clock"}, "s": {"type": "HT_Consumer"}})",
                 R"([["c", "Frame", "s", "Refs"]])"),
       "connections[0]: data types differ"},
      {"connection into a port with a value",
       SceneText(
           R"({"c": {"type": "HT_Clock"}, "a": {"type": "HT_Producer", "ports": {"Value": 1}}})",
           R"([["c", "Frame", "a", "Value"]])"),
       "connections[0]: input \"Value\" of \"a\" also has a value in nodes.a.ports"},
      {"cycle",
       SceneText(R"({"x": {"type": "HT_ArrayOps"}, "y": {"type": "HT_ArrayOps"}})",
                 R"([["x", "Scaled", "y", "Numbers"], ["y", "Scaled", "x", "Numbers"]])"),
       "connections: cycle: x -> y -> x"},
      {"unknown output to evaluate",
       SceneText(R"({"s": {"type": "HT_Consumer"}})", "[]", R"([["s", "Sum2"]])"),
       "evaluate[0]: \"Sum2\" is not an output of HT_Consumer"},
      {"nothing to evaluate",
       std::string("{\"plugins\": [\"") + VLXHOST_TEST_PLUGIN + "\"], \"nodes\": {}}",
       "evaluate: expected an array of [node, output port]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& victim : victims) std::ofstream(victim) << "victim";
    std::string file = dir.write("scene.json", c.text);
    hosttest::RunResult r = RunVlxhost({"run", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, file + ": " + c.error)) << r.err;
    EXPECT_FALSE(Contains(r.err, "vlxhost: frame")) << "a refused scene ran";
    for (const std::string& victim : victims) {
      std::ifstream in(victim, std::ios::binary);
      const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_TRUE(kept == "victim") << victim << " was overwritten";
    }
    EXPECT_EQ(dir.entries(), entries) << "a refused scene wrote";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("victim")),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A plug-in's path means what a render scene's library does: a name alone is lib<NAME>.so of the
// lib folder beside vlxhost's bin folder, a file name alone that folder's file, a path with a "/"
// is taken from the scene file's folder unless absolute; never from the current folder. The
// scene lies in a folder of its own, run from another, which (like the scene's folder) holds a
// library of a name the lib folder has not.
TEST(Vlxhost, APlugInsPathIsTheLibFoldersTheScenesOrAbsolute) {
  vlxtest::ScratchDir dir("vlxhost_plugin_path");
  const std::string libFolder =
      std::filesystem::canonical(std::string(VLX_BINARY_DIR) + "/lib").string();
  for (const char* copy :
       {"scenes/plugins/libvlxhost_test_plugin.so", "scenes/libhere.so", "elsewhere/libhere.so"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(copy)).parent_path());
    std::filesystem::create_symlink(VLXHOST_TEST_PLUGIN, dir.file(copy));
  }
  const struct {
    std::string plugin;
    int status;
    std::string err;  // a line of stderr
  } cases[] = {
      {"vlxhost_test_plugin", 0, ""},
      {"libvlxhost_test_plugin.so", 0, ""},
      {"plugins/libvlxhost_test_plugin.so", 0, ""},
      {VLXHOST_TEST_PLUGIN, 0, ""},
      {"libhere.so", 2, "plugins[0]: plug-in not found: " + libFolder + "/libhere.so\n"},
      // A NUL byte names no file: refused as the scene loads, the text shown whole, never cut to
      // the name of a library that is there.
      {"vlxhost_test_plugin.so\\u0000", 2,
       "plugins[0]: the text \"vlxhost_test_plugin.so?\" holds a NUL byte: no file or folder is "
       "named so\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    const std::string scene =
        dir.write("scenes/scene.json", "{\"plugins\": [\"" + c.plugin +
                                           "\"], \"nodes\": {\"a\": {\"type\": \"HT_Producer\"}}, "
                                           "\"evaluate\": [[\"a\", \"Ref\"]]}");
    const hosttest::RunResult r =
        RunVlxhost({"run", "../scenes/scene.json"}, "cd '" + dir.file("elsewhere") + "' && ");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Contains(r.out, "HostTest has been unloaded."), c.status == 0) << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
  }
}

// Both plug-ins read VLX_THREADS and VLX_MEMORY_LIMIT (their pools, the field write's
// estimate); a value that cannot be read is named once in the run, by the first to read it.
TEST(Vlxhost, ABadSettingIsNamedOnceARunThoughEveryPlugInReadsIt) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string scene = dir.write("scene.json", kBothPluginsScene);
  const hosttest::RunResult r = RunVlxhost(
      {"run", scene}, "cd '" + dir.str() + "' && export VLX_THREADS=many VLX_MEMORY_LIMIT=lots; ");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "VdbPorter has been unloaded.")) << r.out;
  EXPECT_EQ(CountOf(r.out, "[Settings]: VLX_THREADS=\"many\" cannot be read"), 1u) << r.out;
  EXPECT_EQ(CountOf(r.out, "[Settings]: VLX_MEMORY_LIMIT=\"lots\" cannot be read"), 1u) << r.out;
}

// Under a file-size limit (ulimit -f, 5 KiB here) the .vdb and the field file of a frame do not
// fit: each write fails as a failed write does, with its line naming the file and the reason,
// Status 1 and exit 4, and leaves no temporary (by default the limit's signal ends the host
// mid-write). The writers' report flags are clear: the flag quiets a read of a frame not written
// yet, never a failed write.
TEST(Vlxhost, AWritePastTheFileSizeLimitIsAFailedWriteAndLeavesNoTemporary) {
  vlxtest::ScratchDir dir("vlxhost_file_size");
  const std::string scene = dir.write("scene.json", std::string(R"({
    "plugins": ["SoftimageVortalis", "vlx_openvdb_io"], "frames": {"start": 1, "end": 1},
    "nodes": {
      "density": {"type": "VLX_Field", "ports": {"Field Name": "density"}},
      "read": {"type": "VLX_FieldIO", "ports": {"IOMode": 1, "Format": 1, "FolderPath": ")") +
                                                        VLX_SOURCE_DIR + R"(/examples/data",
                "Name": "smoke_ball", "GridName": "$FIELDNAME", "IOFrame": 1, "Flags": [true, false, true]}},
      "vdb": {"type": "VLX_FieldIO", "ports": {"IOMode": 2, "Format": 1, "FolderPath": "fields",
              "Name": "$FIELDNAME_$F4", "IOFrame": 1, "Flags": [true, false, false]}},
      "native": {"type": "VLX_FieldIO", "ports": {"IOMode": 2, "Format": 0, "FolderPath": "fields",
                 "Name": "$FIELDNAME_$F4", "IOFrame": 1, "Flags": [true, false, false]}}},
    "connections": [["density", "VLX Field", "read", "Field"], ["density", "VLX Field", "vdb", "Field"],
                    ["density", "VLX Field", "native", "Field"]],
    "evaluate": [["read", "Status"], ["vdb", "Status"], ["native", "Status"]]})");
  const hosttest::RunResult r =
      RunVlxhost({"run", scene, "--print-values"}, "cd '" + dir.str() + "' && ulimit -f 10; ");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  for (const char* line :
       {"[2] [VLX][VDB][ERROR]IoError: could not write fields/density_0001.vdb (File too large)\n",
        "value frame 1 vdb.Status = 1\n",
        "[2] [VLX][VDB][ERROR][FieldIO]: Unable to write field voxels!| "
        "FILE=fields/density_0001.vlx1 (File too large)\n",
        "value frame 1 native.Status = 1\n", "[16] Vortalis has been unloaded.\n"})
    EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
  EXPECT_TRUE(Contains(r.err, "vlxhost: 2 line(s) of error severity were logged")) << r.err;
  ASSERT_TRUE(std::filesystem::is_directory(dir.file("fields")));
  for (const auto& e : std::filesystem::directory_iterator(dir.file("fields")))
    ADD_FAILURE() << "left in the folder: " << e.path().filename();
}

// Under the user's thread limit (ulimit -u; as a user of its own that runs no other process,
// since root is not bound by the limit and it counts every process of the user) a run of both
// plug-ins with a view ends in one of its sound ends, each with its status: refused (2) with the
// threads-left line when too few threads are left to load the plug-ins (below 5: the host takes
// one), or with the load guard's line when a thread the plug-ins' libraries start while they load
// is refused or one of them ends the run; without views (3) when the UI thread cannot start; else
// done (0). Never an abort or a hang, and never a run that did not start: the bound runs outside
// the user's share. Then three runs started together share a limit of 17, and of 16, alike.
TEST(Vlxhost, UnderTheUsersThreadLimitARunEndsWithAStatus) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own threads count against the limit";
#endif
  const vlxtest::OtherUser user;
  if (!user.taken()) GTEST_SKIP() << user.whyNot();
  const std::filesystem::path outputs = std::filesystem::path(VLX_BINARY_DIR) / "test_output";
  std::filesystem::create_directories(outputs);
  if (std::system((user.prefix() + "test -x '" + std::string(VLXHOST_EXE) + "' -a -x '" +
                   outputs.string() + "'")
                      .c_str()) != 0)
    GTEST_SKIP()
        << "needs a build folder other users may enter to run the host as a user of its own";
  const std::filesystem::path dir = outputs / "vlxhost_thread_limit";
  std::filesystem::remove_all(dir);
  for (int run = 1; run <= 3; ++run) {
    std::filesystem::create_directories(dir / std::to_string(run));
    std::ofstream(dir / std::to_string(run) / "scene.json") << kBothPluginsScene;
    std::filesystem::permissions(dir / std::to_string(run), std::filesystem::perms::all);
  }
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // `count` runs at once as the user, sharing a limit of `limit`: the status of each and its
  // errors.
  const auto runAll = [&](int limit, int count) {
    std::vector<std::string> commands;
    for (int run = 1; run <= count; ++run)
      commands.push_back("cd '" + (dir / std::to_string(run)).string() + "' && exec '" +
                         VLXHOST_EXE + "' run scene.json --window-dump views >out 2>err");
    const std::vector<int> statuses = vlxtest::runTogether(user, limit, commands, 120);
    std::vector<hosttest::RunResult> results(statuses.size());
    for (size_t run = 0; run < results.size(); ++run) {
      std::ifstream in(dir / std::to_string(run + 1) / "err");
      results[run].err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      results[run].status = statuses[run];
    }
    return results;
  };
  const std::string threadsLeft =
      "fewer than the 4 the plug-ins' libraries start while they load: refused";
  // The lines each status may end with; a run ends with exactly one of its status's.
  const std::vector<std::pair<int, std::vector<std::string>>> ends = {
      {2,
       {threadsLeft,
        "a library of the plug-in could not start a thread while loading (the user's thread "
        "limit, ulimit -u, for instance): refused",
        "a library of the plug-in ended the run while loading"}},
      {3, {"no view opens, the rest of the scene runs"}},
      {0, {"vlxhost: frame 1 (1/1)"}}};
  const auto check = [&](const hosttest::RunResult& r) {
    ASSERT_FALSE(vlxtest::hitTimeBound(r.status))
        << "the run did not end (status " << r.status << ")\n"
        << r.err;
    size_t seen = 0;
    bool known = false;
    for (const auto& [status, lines] : ends) {
      if (status != r.status) continue;
      known = true;
      for (const std::string& line : lines) seen += Contains(r.err, line) ? 1 : 0;
    }
    EXPECT_TRUE(known) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(seen, known ? 1u : 0u) << r.err;
    // Without views, the rest of the scene ran.
    if (r.status == 3) {
      EXPECT_TRUE(Contains(r.err, "vlxhost: frame 1 (1/1)")) << r.err;
    }
  };
  for (int limit = 2; limit <= 8; ++limit) {
    SCOPED_TRACE("ulimit -u " + std::to_string(limit));
    const hosttest::RunResult r = runAll(limit, 1).front();
    check(r);
    if (limit <= 4) {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(Contains(r.err, threadsLeft)) << r.err;
    }
  }
  // Three runs of one user at once, under limits tight enough that one of them may lose the race
  // for threads while its plug-ins load.
  for (const int limit : {17, 16}) {
    const std::vector<hosttest::RunResult> together = runAll(limit, 3);
    for (size_t run = 0; run < together.size(); ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1) + " of three under ulimit -u " +
                   std::to_string(limit));
      check(together[run]);
    }
  }
}

// With every thread start refused from the Nth on (the preloaded refuse_threads library, as the
// user's thread limit refuses them), a run of both plug-ins with a view that writes a .vdb ends
// while the I/O plug-in loads (OpenVDB's logging library starts a pool of threads and waits for
// each) with the guard's line and status 2, or runs without views when the UI thread or the GL
// library's threads for a context cannot start (the library waits without end for those), with
// its line and status 3, or runs through: never an abort, never a hang (the bound kills it, 137).
// So does a command that opens a view: without the UI thread's context it opens its view on the
// main thread, where the GL library's threads are the ones the UI thread's context lost.
TEST(Vlxhost, ThreadsRefusedFromAnyStartEndTheRunWithALineOrLetItRun) {
  const std::string refused =
      "libvlx_openvdb_io.so: a library of the plug-in could not start a thread while loading (the "
      "user's thread limit, ulimit -u, for instance): refused";
  const struct {
    std::vector<std::string> args;
    std::string ranLine;  // on stdout or stderr when the rest ran
    int statusWithoutThreads;
  } lines[] = {
      {{"run", "scene.json", "--window-dump", "views"}, "vlxhost: frame 1 (1/1)", 2},
      {{"command", "VLX_openwin", "--window-dump", "views"}, "ReturnValue: ", 3},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.args[0] + " " + line.args[1]);
    // The runs go four at once, each in a folder of its own.
    constexpr int kStarts = 13;
    std::vector<hosttest::RunResult> results(kStarts);
    vlxtest::forEachAtOnce(kStarts, 4, [&](int from) {
      vlxtest::ScratchDir dir("vlxhost_test");
      dir.write("scene.json", kBothPluginsScene);
      results[from] = RunVlxhost(
          line.args,
          "cd '" + dir.str() + "' && export LD_PRELOAD='" + VLX_REFUSE_THREADS +
              "' VLX_REFUSE_THREADS_FROM=" + std::to_string(from) +
              " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"; timeout -s KILL 120 ");
    });
    for (int from = 0; from < kStarts; ++from) {
      SCOPED_TRACE("thread starts refused from start " + std::to_string(from) + " on");
      const hosttest::RunResult& r = results[from];
      ASSERT_NE(r.status, 137) << "the run did not end\n" << r.err;
      if (r.status == 2) {
        EXPECT_TRUE(Contains(r.err, refused)) << r.err;
      } else if (r.status == 3) {
        EXPECT_TRUE(Contains(r.err, "no view opens, the rest of the scene runs")) << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, line.ranLine)) << r.out << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, line.ranLine)) << r.out << r.err;
      }
      // No thread at all: the load cannot have gone through, or no view can open.
      if (from == 0) {
        EXPECT_EQ(r.status, line.statusWithoutThreads) << r.err;
      }
    }
  }
}

// The scene at the top of the tools README, saved where its text says, runs as printed.
TEST(Vlxhost, TheReadmeSceneRunsAsPrinted) {
  std::ifstream in(std::string(VLX_SOURCE_DIR) + "/tools/vlxhost/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string open = "## Scene files\n\n```json\n";
  const size_t begin = readme.find(open);
  ASSERT_NE(begin, std::string::npos);
  const size_t from = begin + open.size(), to = readme.find("```", from);
  ASSERT_NE(to, std::string::npos);
  vlxtest::ScratchDir dir("vlxhost_test");
  dir.write("examples/my_scene.json", readme.substr(from, to - from));
  std::filesystem::create_directories(dir.str() + "/examples/meshes");
  std::filesystem::copy_file(std::string(VLX_SOURCE_DIR) + "/examples/meshes/torus.obj",
                             dir.str() + "/examples/meshes/torus.obj");
  ASSERT_TRUE(Contains(readme, "`build/bin/vlxhost run examples/my_scene.json`"));
  const hosttest::RunResult r =
      RunVlxhost({"run", "examples/my_scene.json"}, "cd '" + dir.str() + "' && ");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.str() + "/out/my_scene/density_0048.vdb"))
      << r.err;
}

// -h and --help anywhere print the usage on stdout and run nothing; an argument no verb takes is
// named in one line and refused with the usage on stderr, and so is an option without its value
// (nothing after it, or another of vlxhost's options), with an empty one where it names a folder,
// given twice, idle without the option it serves or idle in command, and a missing SCENE or
// COMMAND; a number that is not a whole number as written (a sign, a space) is refused with its
// line; a value is shown as lines show outside text. A line with every option once runs.
TEST(Vlxhost, HelpPrintsTheUsageAndAnUnknownOptionIsRefusedWithIt) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string scene = dir.write("scene.json", kBothPluginsScene);
  std::string valid = kBothPluginsScene;
  valid.replace(valid.find("\"fields\""), 8, "\"kept\"");
  dir.write("valid.json", valid);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string line;         // before the usage
    std::string writes = "";  // a line that runs: a file its run writes
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"run", scene, "--help"}, 0, ""},
      {{"info", "-h"}, 0, ""},
      {{"command", "VLX_openwin", "--help"}, 0, ""},
      {{"run", scene, "--fast"}, 1, "vlxhost: unexpected argument \"--fast\"\n"},
      {{"run", scene, "other.json"}, 1, "vlxhost: unexpected argument \"other.json\"\n"},
      {{"info", "--all"}, 1, "vlxhost: unexpected argument \"--all\"\n"},
      {{"command", "VLX_openwin", "--now"}, 1, "vlxhost: unexpected argument \"--now\"\n"},
      {{"--version"}, 1, "vlxhost: unexpected argument \"--version\"\n"},
      {{"run", scene, "--frames", "1-1", "--frames", "2-2"},
       1,
       "vlxhost: --frames: given twice, \"1-1\" and \"2-2\"\n"},
      {{"run", scene, "--window-dump", "a", "--window-dump", "b"},
       1,
       "vlxhost: --window-dump: given twice, \"a\" and \"b\"\n"},
      {{"run", scene, "--window-dump", "a", "--dump-every", "2", "--dump-every", "3"},
       1,
       "vlxhost: --dump-every: given twice, \"2\" and \"3\"\n"},
      {{"run", scene, "--window-dump", ""}, 1, "vlxhost: --window-dump needs a folder, not \"\"\n"},
      {{"command", "VLX_openwin", "--window-dump", ""},
       1,
       "vlxhost: --window-dump needs a folder, not \"\"\n"},
      {{"run", ""}, 1, "vlxhost: SCENE.json needs a file name, not \"\"\n"},
      {{"info", ""}, 1, "vlxhost: PLUGIN needs a name, not \"\"\n"},
      {{"run", scene, "--frames"}, 1, "vlxhost: --frames needs A-B (32-bit integers) after it\n"},
      {{"run", scene, "--window-dump"}, 1, "vlxhost: --window-dump needs a folder after it\n"},
      {{"run", scene, "--window-dump", "a", "--dump-every"},
       1,
       "vlxhost: --dump-every needs a whole number from 1 after it\n"},
      {{"command", "VLX_openwin", "--window-dump"},
       1,
       "vlxhost: --window-dump needs a folder after it\n"},
      {{"run", scene, "--dump-every", "2"},
       1,
       "vlxhost: --dump-every does nothing without --window-dump: give both or neither\n"},
      {{"command", "VLX_openwin", "--dump-every", "2"},
       1,
       "vlxhost: --dump-every does nothing in command, whose views are written once: leave it "
       "out\n"},
      {{"command", "VLX_openwin", "--window-dump", "views", "--dump-every", "2"},
       1,
       "vlxhost: --dump-every does nothing in command, whose views are written once: leave it "
       "out\n"},
      // Another of vlxhost's options after one that takes a value: the value is missing (the
      // views do not go to a folder named "--print-values").
      {{"run", scene, "--window-dump", "--print-values"},
       1,
       "vlxhost: --window-dump needs a folder after it\n"},
      {{"command", "VLX_openwin", "--window-dump", "--dump-every"},
       1,
       "vlxhost: --window-dump needs a folder after it\n"},
      {{"run", scene, "--frames", "--keep-going"},
       1,
       "vlxhost: --frames needs A-B (32-bit integers) after it\n"},
      {{"run", scene, "--window-dump", "a", "--dump-every", "--window-dump"},
       1,
       "vlxhost: --dump-every needs a whole number from 1 after it\n"},
      {{"run"}, 1, "vlxhost: no SCENE.json: name the scene to run\n"},
      {{"command"}, 1, "vlxhost: no COMMAND: name the command to run\n"},
      // A value is shown as every line shows outside text: an escape byte as '?'.
      {{"run", scene, "--window-dump", "a\x1b[31m", "--window-dump", "b"},
       1,
       "vlxhost: --window-dump: given twice, \"a?[31m\" and \"b\"\n"},
      {{"run", scene, "\x1b[31m.json"}, 1, "vlxhost: unexpected argument \"?[31m.json\"\n"},
      {{"run", scene, "--frames", "2-1"}, 1, "vlxhost: --frames: start 2 is after end 1\n"},
      // A folder whose name opens with '-' is no option of vlxhost's.
      {{"run", "valid.json", "--frames", "1-1", "--print-values", "--keep-going", "--window-dump",
        "-views", "--dump-every", "1"},
       0,
       "",
       "-views/view1_0001.png"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const hosttest::RunResult r = RunVlxhost(c.args, "cd '" + dir.str() + "' && ");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.writes.empty()) {
      EXPECT_TRUE(std::filesystem::is_regular_file(dir.str() + "/" + c.writes)) << r.err;
      EXPECT_FALSE(Contains(r.err, "usage:")) << r.err;
      continue;
    }
    const std::string& usage = c.status == 0 ? r.out : r.err;
    EXPECT_EQ(usage.rfind(c.line + "usage:\n  vlxhost info", 0), 0u) << usage;
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "") << "nothing ran";
  }
  const struct {
    std::vector<std::string> args;
    std::string line;
  } numbers[] = {
      {{"run", scene, "--frames", "+1"},
       "vlxhost: --frames: expected A-B (32-bit integers), found \"+1\"\n"},
      {{"run", scene, "--frames", " 1-1"},
       "vlxhost: --frames: expected A-B (32-bit integers), found \" 1-1\"\n"},
      {{"run", scene, "--window-dump", "views", "--dump-every", "+2"},
       "vlxhost: --dump-every: expected a whole number from 1, found \"+2\"\n"},
      {{"run", scene, "--frames", "\x1b[2J"},
       "vlxhost: --frames: expected A-B (32-bit integers), found \"?[2J\"\n"},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.args.back());
    const hosttest::RunResult r = RunVlxhost(c.args, "cd '" + dir.str() + "' && ");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/fields"));
}
