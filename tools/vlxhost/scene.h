// Scene files of `vlxhost run`: reading, checking, and building the node graph.
//
// The format is described in README.md beside this file. Everything is checked before
// anything runs; each problem names its place in the file ("scene.json: nodes.ball.ports.
// Geometry: file not found: meshes/ball.obj").
#pragma once

#include <xsi/host_runtime.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vlxhost {

using Json = nlohmann::ordered_json;

// The problems found in a scene file, each as "FILE: PLACE: MESSAGE".
class SceneErrors {
 public:
  explicit SceneErrors(std::string file) : mFile(std::move(file)) {}
  void Add(const std::string& place, const std::string& message);
  bool Empty() const { return mLines.empty(); }
  const std::vector<std::string>& Lines() const { return mLines; }

 private:
  std::string mFile;
  std::vector<std::string> mLines;
};

// A port value that may change from frame to frame.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual XSI::Host::PortValue At(double frame) const = 0;
  virtual bool IsAnimated() const = 0;
};

struct FrameRange {
  int64_t start = 1;
  int64_t end = 1;
  double rate = 24.0;
};

// What is known before any plug-in is loaded.
struct SceneHeader {
  std::string folder;  // of the scene file, ending in "/"
  std::vector<std::string> pluginPaths;
  FrameRange frames;
};

struct PortAssignment {
  XSI::Host::NodeInstance* node;
  uint32_t port;
  std::shared_ptr<const ValueSource> source;
};

struct EvaluateTarget {
  XSI::Host::NodeInstance* node;
  uint32_t port;
  std::string label;  // "node.Port"
};

struct Scene {
  XSI::Host::Graph graph;
  std::vector<PortAssignment> values;
  std::vector<EvaluateTarget> targets;
};

// Reads the JSON and checks the top-level keys, "plugins" (resolved by vlxtools::libraryPath,
// a name alone in `pluginDir`; default the main plug-in) and "frames".
bool ReadSceneHeader(const std::string& file, const std::string& pluginDir, Json& doc,
                     SceneHeader& header, SceneErrors& errors);

// Builds the graph from "nodes", "connections" and "evaluate" against the loaded plug-ins (a
// node type comes from the first plug-in, in load order, that registers it). Runs nothing.
bool BuildScene(const Json& doc, const SceneHeader& header,
                const std::vector<XSI::Host::Plugin*>& plugins, Scene& scene, SceneErrors& errors);

}  // namespace vlxhost
