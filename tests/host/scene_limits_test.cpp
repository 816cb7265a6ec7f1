// vlxhost on scenes and files that once killed or fooled it: numbers beyond double range,
// deep nesting, keys given twice, frames beyond the 32-bit range, paths that are not regular
// files. Each is refused (status 2) naming the file and the place. And the exit status tells
// when a node logged an error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host_test_util.h"
#include "platform/scene_json/checked_json.h"

using hosttest::Contains;
using hosttest::RunVlxhost;

namespace {

const std::string kPlugins = std::string("\"plugins\": [\"") + VLXHOST_TEST_PLUGIN + "\"]";

std::string Scene(const std::string& nodes, const std::string& more = "") {
  return "{" + kPlugins + "," + more + " \"nodes\": " + nodes + ", \"evaluate\": []}";
}

std::string Frames(const std::string& start, const std::string& end) {
  return "\"frames\": {\"start\": " + start + ", \"end\": " + end + "},";
}

// The "nodes" object of `n` clock nodes n0, n1, ... without its closing brace.
std::string ManyNodes(int n) {
  std::string nodes = "{";
  for (int k = 0; k < n; ++k)
    nodes +=
        (k ? ", " : "") + std::string("\"n") + std::to_string(k) + "\": {\"type\": \"HT_Clock\"}";
  return nodes;
}

}  // namespace

TEST(VlxhostLimits, HostileScenesAreRefusedNamingFileAndPlace) {
  vlxtest::ScratchDir dir("vlxhost_test");
  dir.write("binary.obj", std::string("\x7f"
                                      "ELF\0\0\0\x01v 0 0 0\n",
                                      16));
  ::mkdir((dir.str() + "/folder.obj").c_str(), 0755);
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  auto mesh = [](const std::string& path) {
    return Scene(R"({"g": {"type": "HT_GeometryInfo", "ports": {"Mesh": {"obj": ")" + path +
                 R"("}}}})");
  };
  const struct {
    const char* what;
    std::string text;
    const char* error;  // after "<scene file>: "
  } cases[] = {
      {"number above double range",
       Scene(R"({"c": {"type": "HT_Clock", "ports": {"Offset": 1e400}}})"),
       "invalid JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"number below double range",
       Scene(R"({"c": {"type": "HT_Clock", "ports": {"Offset": -2e+308}}})"),
       "number overflow parsing '-2e+308'"},
      {"deep nesting in a value", "{\"comment\": " + deep + "}", "nested deeper than 256 levels"},
      {"node given twice", Scene(R"({"a": {"type": "HT_Clock"}, "a": {"type": "HT_Text"}})"),
       "nodes.a: the key \"a\" is given twice in one object"},
      {"port given twice",
       Scene(R"({"c": {"type": "HT_Clock", "ports": {"Offset": 1, "Offset": 2}}})"),
       "nodes.c.ports.Offset: the key \"Offset\" is given twice in one object"},
      {"node given twice after many", Scene(ManyNodes(40) + R"(, "n0": {"type": "HT_Text"}})"),
       "nodes.n0: the key \"n0\" is given twice in one object"},
      {"the 17th node given twice", Scene(ManyNodes(17) + R"(, "n16": {"type": "HT_Text"}})"),
       "nodes.n16: the key \"n16\" is given twice in one object"},
      {"plugins given twice",
       "{" + kPlugins + ", " + kPlugins + ", \"nodes\": {}, \"evaluate\": []}",
       "plugins: the key \"plugins\" is given twice in one object"},
      {"frame 2^64-1", Scene("{}", Frames("1", "18446744073709551615")),
       "frames.end: a frame must lie in the 32-bit range"},
      {"frame at the int64 limit", Scene("{}", Frames("1", "9223372036854775807")),
       "frames.end: a frame must lie in the 32-bit range"},
      {"frame below the 32-bit range", Scene("{}", Frames("-2147483649", "1")),
       "frames.start: a frame must lie in the 32-bit range"},
      {"OBJ path naming a device", mesh("/dev/zero"),
       "nodes.g.ports.Mesh: /dev/zero: is not a regular file"},
      {"OBJ path naming a folder", mesh("folder.obj"),
       "nodes.g.ports.Mesh: folder.obj: is not a regular file"},
      {"binary OBJ file", mesh("binary.obj"),
       "nodes.g.ports.Mesh: binary.obj: line 1: binary data, not OBJ text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.write("scene.json", c.text);
    const hosttest::RunResult r = RunVlxhost({"run", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, file + ": ")) << r.err.substr(0, 2000);
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err.substr(0, 2000);
    EXPECT_FALSE(Contains(r.err, "vlxhost: frame")) << "a refused scene ran";
  }

  // The scene path itself naming a folder.
  const hosttest::RunResult r = RunVlxhost({"run", dir.str()});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.err, dir.str() + ": the scene file is not a regular file")) << r.err;
}

TEST(VlxhostLimits, FrameArgumentsOutsideThe32BitRangeAreUsageErrors) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string file = dir.write("scene.json", Scene(R"({"t": {"type": "HT_Text"}})"));
  for (const char* frames :
       {"0-9223372036854775807", "-9223372036854775808-0", "2147483648", "1-x"}) {
    SCOPED_TRACE(frames);
    const hosttest::RunResult r = RunVlxhost({"run", file, "--frames", frames});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "--frames: expected A-B (32-bit integers)")) << r.err;
  }
  EXPECT_EQ(RunVlxhost({"run", file, "--frames", "-3--1"}).status, 0);
  EXPECT_EQ(RunVlxhost({"run", file, "--frames", "2147483647"}).status, 0);
}

TEST(VlxhostLimits, AnErrorLineMakesTheRunFailUnlessAskedToKeepGoing) {
  vlxtest::ScratchDir dir("vlxhost_test");
  const std::string file = dir.write(
      "scene.json",
      "{" + kPlugins + ", " + Frames("1", "2") +
          R"( "nodes": {"t": {"type": "HT_Text", "ports": {"Text": "ERROR: could not write"}}},
                           "evaluate": [["t", "Length"]]})");
  hosttest::RunResult r = RunVlxhost({"run", file});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(Contains(r.out, "[2] ERROR: could not write")) << r.out;
  EXPECT_TRUE(Contains(r.err, "vlxhost: 2 line(s) of error severity were logged")) << r.err;
  EXPECT_TRUE(Contains(r.err, "vlxhost: frame 2 (2/2)")) << "the run goes on to its end";

  r = RunVlxhost({"run", file, "--keep-going"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The checked reading builds the document itself: it must hold what nlohmann-json's own
// parser makes of the same text (every kind of value, keys in document order, objects both
// below and past the size where repeated keys are looked up in a hash set), in both the
// host's ordered documents and the renderer's sorted ones.
TEST(CheckedJson, ReadsEveryValueInDocumentOrderAsTheLibraryDoes) {
  std::string wide = "{";
  for (int k = 40; k > 0; --k)
    wide += (k < 40 ? ", " : "") + std::string("\"k") + std::to_string(k) + "\": [" +
            std::to_string(k) + "]";
  wide += "}";
  const std::string text =
      R"({"z": null, "y": [true, false, -0, 0, -9223372036854775808, 18446744073709551615,
      1.5e300, -2.5e-300, "tab\t\u00e9", [], {}, [[{"b": 1, "a": {"c": [2]}}]]], "a": )" +
      wide + R"(, "m": {"x": )" + wide + "}}";
  nlohmann::ordered_json ordered;
  nlohmann::json sorted;
  std::string error;
  ASSERT_TRUE(vlxjson::parseChecked(text, ordered, error)) << error;
  ASSERT_TRUE(vlxjson::parseChecked(text, sorted, error)) << error;
  EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
  EXPECT_EQ(sorted.dump(), nlohmann::json::parse(text).dump());
  EXPECT_EQ(ordered["a"].begin().key(), "k40");

  // A refused text leaves the document as it was.
  EXPECT_FALSE(vlxjson::parseChecked(R"({"a": 1, "a": 2})", ordered, error));
  EXPECT_EQ(error, "a: the key \"a\" is given twice in one object");
  EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
}
