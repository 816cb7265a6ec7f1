// Scene files: checking every value against the ports the plug-ins registered, and building
// the graph.
#include "scene.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "core_system/shown_text.h"
#include "obj_reader.h"
#include "platform/scene_json/checked_json.h"
#include "tools/tool_start/library_path.h"

namespace vlxhost {
namespace {

using namespace XSI;
using Host::PortDesc;
using Host::PortValue;

// --------------------------------------------------------------------------- value sources

class ConstantSource : public ValueSource {
 public:
  // Gives the same value for every frame.
  explicit ConstantSource(PortValue v) : mValue(std::move(v)) {}
  PortValue At(double) const override { return mValue; }
  bool IsAnimated() const override { return false; }

 private:
  PortValue mValue;
};

// Keys by frame, linear in between (see Host::Lerp), held before the first and after the last.
class KeyedSource : public ValueSource {
 public:
  explicit KeyedSource(std::vector<std::pair<double, PortValue>> keys) : mKeys(std::move(keys)) {}
  // `mKeys` must not be empty. With keys at frames 0 and 10, frame 4 stops at k = 1 and blends
  // with 0.4; frame -3 returns the first key's value and frame 12 the last's.
  PortValue At(double frame) const override {
    if (frame <= mKeys.front().first) return mKeys.front().second;
    if (frame >= mKeys.back().first) return mKeys.back().second;
    size_t k = 1;
    while (mKeys[k].first < frame) ++k;
    const auto& a = mKeys[k - 1];
    const auto& b = mKeys[k];
    PortValue out;
    Host::Lerp(a.second, b.second, (frame - a.first) / (b.first - a.first), out);
    return out;
  }
  // A single key gives a constant value.
  bool IsAnimated() const override { return mKeys.size() > 1; }

 private:
  std::vector<std::pair<double, PortValue>> mKeys;
};

// ------------------------------------------------------------------------------ elements

std::string KindOf(const Json& j) {
  // Every kind of JSON number falls to the default, which reports either "integer" or "number".
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return j.is_number_integer() ? "integer" : "number";
  }
}

// The two ways a data type is named in messages: as one element, and as the items of an array.
struct TypeWords {
  const char* one;   // "a number"
  const char* many;  // "numbers"
};

TypeWords WordsFor(uint32_t dataType) {
  switch (dataType) {
    case DataBool:
      return {"a boolean", "booleans"};
    case DataLong:
      return {"an integer", "integers"};
    case DataFloat:
      return {"a number", "numbers"};
    case DataVector3:
      return {"[x, y, z]", "[x, y, z] vectors"};
    case DataMatrix44:
      return {"[16 numbers]", "16-number matrices"};
    case DataColor4:
      return {"[r, g, b, a]", "[r, g, b, a] colours"};
    case DataString:
      return {"a string", "strings"};
    default:
      return {"a value", "values"};
  }
}

// Checks for exactly `n` numbers, each within float magnitude so that the cast cannot overflow.
// `out` may be partly written when this fails.
bool NumbersInto(const Json& j, size_t n, float* out) {
  if (!j.is_array() || j.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!j[i].is_number()) return false;
    double d = j[i].get<double>();
    if (std::fabs(d) > FLT_MAX) return false;
    out[i] = static_cast<float>(d);
  }
  return true;
}

// Appends `j` as one element of `dataType`; "" on success, else what is wrong.
std::string AppendElement(const Json& j, uint32_t dataType, detail::SubArray& out) {
  // Built up front because most of the cases below return it when the JSON kind does not match.
  std::string mismatch = std::string("expected ") + WordsFor(dataType).one + ", found " + KindOf(j);
  // Sized for the largest element read here, the 16-number matrix.
  float f[16];
  switch (dataType) {
    case DataBool: {
      if (!j.is_boolean()) return mismatch;
      bool b = j.get<bool>();
      Host::detail_builders::AppendElement(out, dataType, &b);
      return "";
    }
    case DataLong: {
      if (!j.is_number_integer()) return mismatch;
      // An unsigned value only needs its upper bound checked: 3000000000 is refused, and so is
      // -3000000000 on the signed side.
      if (j.is_number_unsigned() ? j.get<uint64_t>() > INT32_MAX
                                 : (j.get<int64_t>() < INT32_MIN || j.get<int64_t>() > INT32_MAX))
        return "integer out of the 32-bit range";
      auto v = static_cast<int32_t>(j.get<int64_t>());
      Host::detail_builders::AppendElement(out, dataType, &v);
      return "";
    }
    case DataFloat:
      if (!j.is_number()) return mismatch;
      // 1e39, for example, is refused here instead of turning into infinity.
      if (std::fabs(j.get<double>()) > FLT_MAX) return "number out of the float range";
      f[0] = static_cast<float>(j.get<double>());
      Host::detail_builders::AppendElement(out, dataType, f);
      return "";
    case DataVector3:
    case DataColor4:
    case DataMatrix44: {
      // The element size in bytes divided by the size of a float gives how many numbers the JSON
      // array must hold.
      size_t n = detail::ElementSize(dataType) / sizeof(float);
      if (!NumbersInto(j, n, f)) return mismatch;
      Host::detail_builders::AppendElement(out, dataType, f);
      return "";
    }
    case DataString:
      if (!j.is_string()) return mismatch;
      Host::detail_builders::AppendText(out, CString(j.get<std::string>()));
      return "";
    default:
      return "this port takes no value";
  }
}

// Appends every item of the array `j`; "" on success, else "[i]: what is wrong".
std::string AppendElements(const Json& j, uint32_t dataType, detail::SubArray& out) {
  // Stops at the first bad item; items before it stay appended to `out`.
  if (!j.is_array())
    return std::string("expected an array of ") + WordsFor(dataType).many + ", found " + KindOf(j);
  for (size_t i = 0; i < j.size(); ++i) {
    std::string why = AppendElement(j[i], dataType, out);
    if (!why.empty()) return "[" + std::to_string(i) + "]: " + why;
  }
  return "";
}

// --------------------------------------------------------------------------- the checker

class SceneBuilder {
 public:
  // Only references are kept, so `header` and `errors` must outlive the builder.
  SceneBuilder(const SceneHeader& header, SceneErrors& errors) : mHeader(header), mErrors(errors) {}

  // A port's value (constant or keyed); null after reporting what is wrong.
  std::shared_ptr<const ValueSource> PortSource(const Json& j, const PortDesc& port,
                                                const std::string& place);

 private:
  bool StaticValue(const Json& j, const PortDesc& port, const std::string& place, PortValue& out);
  bool PerPointValue(const Json& items, const PortDesc& port, const std::string& place,
                     PortValue& out);
  std::shared_ptr<const ValueSource> Keys(const Json& j, const PortDesc& port,
                                          const std::string& place);
  std::shared_ptr<const ValueSource> GeometrySource(const Json& j, const std::string& place);
  bool Transform(const Json& j, const std::string& place, CMatrix4f& out);
  std::shared_ptr<const ObjMesh> Mesh(const std::string& written, const std::string& place);

  const SceneHeader& mHeader;
  SceneErrors& mErrors;
  // A mesh named by several ports is read from disk only once.
  std::map<std::string, std::shared_ptr<const ObjMesh>> mMeshes;  // by resolved path
};

std::shared_ptr<const ValueSource> SceneBuilder::PortSource(const Json& j, const PortDesc& port,
                                                            const std::string& place) {
  // The order of checks matters: geometry has its own JSON form, and an object holding "keys" is
  // animated. Anything else must be a static value.
  if (port.dataType == DataCustomType) {
    mErrors.Add(place, "a custom-typed port takes a connection, not a value");
    return nullptr;
  }
  if (port.dataType == DataGeometry) return GeometrySource(j, place);
  if (j.is_object() && j.contains("keys")) return Keys(j, port, place);
  PortValue v;
  if (!StaticValue(j, port, place, v)) return nullptr;
  return std::make_shared<ConstantSource>(std::move(v));
}

bool SceneBuilder::StaticValue(const Json& j, const PortDesc& port, const std::string& place,
                               PortValue& out) {
  // On a per-point port, a plain value or array is one value used for all points; {"per_point":
  // [...]} gives one value for each point.
  const bool perPoint = port.context == ContextPerPoint;
  if (j.is_object()) {
    // The only object accepted here is the single-key {"per_point": ...} form.
    if (j.size() != 1 || !j.contains("per_point")) {
      mErrors.Add(place,
                  "expected a value, {\"keys\": ...} or {\"per_point\": [...]}, found an object");
      return false;
    }
    if (!perPoint) {
      mErrors.Add(place, "\"per_point\" values need a per-point port");
      return false;
    }
    return PerPointValue(j["per_point"], port, place + ".per_point", out);
  }

  detail::SubArray run;
  std::string why;
  TypeWords words = WordsFor(port.dataType);
  bool single = port.structure == StructSingle;
  // A StructAny port first tries `j` as one element. This trial fills `run`, which is why `run` is
  // reset before the real append.
  if (port.structure == StructAny) single = AppendElement(j, port.dataType, run).empty();
  if (single) {
    run = detail::SubArray();
    why = AppendElement(j, port.dataType, run);
    run.constant = true;
  } else {
    why = AppendElements(j, port.dataType, run);
    // A failure at the top level ("expected ...", not "[i]: ...") is reworded to name both
    // accepted forms. Errors inside an item keep their index.
    if (port.structure == StructAny && why.rfind("expected", 0) == 0)
      why = std::string("expected ") + words.one + " or an array of " + words.many + ", found " +
            KindOf(j);
  }
  if (!why.empty()) {
    mErrors.Add(place, why);
    return false;
  }
  out.dataType = port.dataType;
  out.structure = single ? StructSingle : StructArray;
  // An array on a per-point port is flagged constant so the one array serves every point. Single
  // values carry the flag on their run instead.
  out.constant = !single && perPoint;  // one array serves every point
  out.subs.push_back(std::move(run));
  return true;
}

bool SceneBuilder::PerPointValue(const Json& items, const PortDesc& port, const std::string& place,
                                 PortValue& out) {
  // In the single form, `items` is an array of elements, one per point, kept in one run. In the
  // array form, each item is an array of its own and becomes one sub-array per point.
  out = PortValue();
  out.dataType = port.dataType;
  detail::SubArray run;
  bool single = port.structure == StructSingle ||
                (port.structure == StructAny && AppendElements(items, port.dataType, run).empty());
  run = detail::SubArray();
  std::string why;
  if (single) {
    why = AppendElements(items, port.dataType, run);
    out.structure = StructSingle;
    out.subs.push_back(std::move(run));
  } else if (!items.is_array()) {
    why = "expected an array with one entry per point, found " + KindOf(items);
  } else {
    out.structure = StructArray;
    for (size_t i = 0; i < items.size() && why.empty(); ++i) {
      out.subs.emplace_back();
      why = AppendElements(items[i], port.dataType, out.subs.back());
      // Index prefixes join: an inner "[0]: expected a number" under point 2 becomes "[2][0]:
      // expected a number", while a top-level inner error becomes "[2]: expected ...".
      if (!why.empty()) why = "[" + std::to_string(i) + "]" + (why[0] == '[' ? "" : ": ") + why;
    }
  }
  if (!why.empty()) mErrors.Add(place, why);
  return why.empty();
}

std::shared_ptr<const ValueSource> SceneBuilder::Keys(const Json& j, const PortDesc& port,
                                                      const std::string& place) {
  const Json& keys = j["keys"];
  // The size check rejects any other key beside "keys", and at least one key is required.
  if (j.size() != 1 || !keys.is_array() || keys.empty()) {
    mErrors.Add(place, "expected {\"keys\": [[frame, value], ...]} with at least one key");
    return nullptr;
  }
  std::vector<std::pair<double, PortValue>> out;
  bool ok = true;
  // Bad keys do not stop the loop, so every key's error is reported in one pass.
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string at = place + ".keys[" + std::to_string(i) + "]";
    const Json& key = keys[i];
    if (!key.is_array() || key.size() != 2 || !key[0].is_number()) {
      mErrors.Add(at, "expected [frame, value]");
      ok = false;
      continue;
    }
    double frame = key[0].get<double>();
    PortValue v;
    if (!StaticValue(key[1], port, at, v)) {
      ok = false;
      continue;
    }
    // Frames must strictly increase. The 0.5 blend is only a shape test and its result is
    // discarded: if Lerp fails, the two values cannot be interpolated.
    if (!out.empty()) {
      PortValue blended;
      if (frame <= out.back().first) {
        mErrors.Add(at, "key frames must increase");
        ok = false;
      } else if (!Host::Lerp(out.back().second, v, 0.5, blended)) {
        mErrors.Add(at, "the value's shape differs from the key before it");
        ok = false;
      }
    }
    // Kept even when flagged, so the next key is compared with this one; a flagged list is dropped
    // below anyway.
    out.emplace_back(frame, std::move(v));
  }
  if (!ok) return nullptr;
  return std::make_shared<KeyedSource>(std::move(out));
}

bool SceneBuilder::Transform(const Json& j, const std::string& place, CMatrix4f& out) {
  float m[16];
  if (!NumbersInto(j, 16, m)) {
    mErrors.Add(place, "expected [16 numbers], found " + KindOf(j));
    return false;
  }
  out.Set(m);
  return true;
}

std::shared_ptr<const ObjMesh> SceneBuilder::Mesh(const std::string& written,
                                                  const std::string& place) {
  // A path not starting with '/' is taken relative to the scene's folder. The cache key is the
  // resolved path, so two spellings of the same file share one mesh.
  std::string path = !written.empty() && written[0] == '/' ? written : mHeader.folder + written;
  auto cached = mMeshes.find(path);
  if (cached != mMeshes.end()) return cached->second;
  // Checked apart from reading so that a missing file gets its own message. Failed loads are not
  // cached and are reported at each use.
  if (access(path.c_str(), F_OK) != 0) {
    mErrors.Add(place, "file not found: " + written);
    return nullptr;
  }
  auto mesh = std::make_shared<ObjMesh>();
  std::string why;
  if (!ReadObjFile(path, *mesh, why)) {
    mErrors.Add(place, written + ": " + why);
    return nullptr;
  }
  mMeshes[path] = mesh;
  return mesh;
}

std::shared_ptr<const ValueSource> SceneBuilder::GeometrySource(const Json& j,
                                                                const std::string& place) {
  static const char* kShape =
      "expected {\"obj\": path, \"transform\": [16 numbers] or {\"keys\": ...}}";
  // "obj" is required and must be a string; "transform" is optional.
  if (!j.is_object() || !j.contains("obj") || !j["obj"].is_string()) {
    mErrors.Add(place, std::string(kShape) + ", found " + KindOf(j));
    return nullptr;
  }
  for (const auto& item : j.items()) {
    if (item.key() != "obj" && item.key() != "transform") {
      mErrors.Add(place, "unknown key \"" + item.key() + "\"; " + kShape);
      return nullptr;
    }
  }
  // The mesh is loaded before the transform is checked, so errors in both are reported together.
  std::shared_ptr<const ObjMesh> mesh = Mesh(j["obj"].get<std::string>(), place);

  // The transformation: identity, one matrix, or keyed matrices.
  std::vector<std::pair<double, CMatrix4f>> transforms{{0.0, CMatrix4f()}};
  bool ok = true;
  if (j.contains("transform")) {
    const Json& t = j["transform"];
    std::string at = place + ".transform";
    if (t.is_object() && t.contains("keys")) {
      // A default-described matrix port lets Keys validate the frames and 16-number values of the
      // keyed transform.
      PortDesc matrixPort;
      matrixPort.dataType = DataMatrix44;
      auto keyed = Keys(t, matrixPort, at);
      ok = keyed != nullptr;
      // The default identity key is cleared so that only the given keys remain.
      transforms.clear();
      // `t["keys"]` is indexed only when Keys succeeded, which means every key is a [frame, value]
      // pair with a numeric frame.
      for (size_t i = 0; ok && i < t["keys"].size(); ++i) {
        double frame = t["keys"][i][0].get<double>();
        // The matrix is read back from the keyed source at each key's own frame.
        CMatrix4f m = Host::ElementOf<CMatrix4f>(keyed->At(frame), 0, 0);
        transforms.emplace_back(frame, m);
      }
    } else {
      ok = Transform(t, at, transforms[0].second);
    }
  }
  // Returns only now, so that a bad mesh and a bad transform are both reported.
  if (!mesh || !ok) return nullptr;

  // One copy of the points and triangles is shared by every key's geometry.
  auto points = std::make_shared<const std::vector<double>>(mesh->points);
  auto triangles = std::make_shared<const std::vector<int32_t>>(mesh->triangles);
  std::vector<std::pair<double, PortValue>> keys;
  // One geometry key per transform key. A static transform gives a single key, which KeyedSource
  // reports as not animated.
  for (const auto& [frame, m] : transforms) {
    Host::Geometry g;
    g.type = CICEGeometry::Mesh;
    g.points = points;
    g.triangles = triangles;
    g.transform = m;
    keys.emplace_back(frame, Host::GeometryValue(std::move(g)));
  }
  return std::make_shared<KeyedSource>(std::move(keys));
}

// --------------------------------------------------------------------------- structure

bool CheckKeys(const Json& object, const std::set<std::string>& allowed, const std::string& place,
               SceneErrors& errors) {
  // Reports every unknown key, not just the first. At the top level (empty `place`), the key name
  // alone is the place.
  bool ok = true;
  for (const auto& item : object.items()) {
    if (!allowed.count(item.key())) {
      errors.Add(place.empty() ? item.key() : place + "." + item.key(), "unknown key");
      ok = false;
    }
  }
  return ok;
}

// Frames are 32-bit integers in the nodes.
bool FrameInRange(const Json& j) {
  // The caller has already checked that `j` is an integer.
  if (j.is_number_unsigned()) return j.get<uint64_t>() <= uint64_t(INT32_MAX);
  return j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= INT32_MAX;
}

bool ReadFrames(const Json& j, FrameRange& frames, SceneErrors& errors) {
  if (!j.is_object()) {
    errors.Add("frames", "expected {\"start\": integer, \"end\": integer, \"rate\": number}");
    return false;
  }
  bool ok = CheckKeys(j, {"start", "end", "rate"}, "frames", errors);
  // Start and end are both optional; a missing one keeps the value already in `frames`.
  for (const char* key : {"start", "end"}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_number_integer()) {
      errors.Add(std::string("frames.") + key, "expected an integer, found " + KindOf(j[key]));
      ok = false;
    } else if (!FrameInRange(j[key])) {
      errors.Add(std::string("frames.") + key, "a frame must lie in the 32-bit range " +
                                                   std::to_string(INT32_MIN) + " to " +
                                                   std::to_string(INT32_MAX));
      ok = false;
    } else {
      (std::string(key) == "start" ? frames.start : frames.end) = j[key].get<int64_t>();
    }
  }
  if (j.contains("rate")) {
    // Zero and negative rates are refused.
    if (!j["rate"].is_number() || !(j["rate"].get<double>() > 0.0)) {
      errors.Add("frames.rate", "expected a number above 0");
      ok = false;
    } else {
      frames.rate = j["rate"].get<double>();
    }
  }
  // Compared only when every field read cleanly, so the message never rests on a half-read range.
  if (ok && frames.start > frames.end) {
    errors.Add("frames", "start " + std::to_string(frames.start) + " is after end " +
                             std::to_string(frames.end));
    ok = false;
  }
  return ok;
}

// [name, portName] or [src, srcPort, dst, dstPort]: all strings.
bool IsStringTuple(const Json& j, size_t n) {
  if (!j.is_array() || j.size() != n) return false;
  return std::all_of(j.begin(), j.end(), [](const Json& s) { return s.is_string(); });
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Each line is prefixed with the scene file, then the place when there is one.
void SceneErrors::Add(const std::string& place, const std::string& message) {
  // The scene's path, its names and values as every line shows outside text (a control byte
  // as '?'); what is shown so already is ASCII without control bytes, and stays as it is.
  mLines.push_back(
      dravcore::shownText(mFile + ": " + (place.empty() ? "" : place + ": ") + message));
}

// The steps run in order: read the file, parse it, check the top-level object, then resolve
// plug-ins and frames. The first three stop at the first error; the rest gather every error.
bool ReadSceneHeader(const std::string& file, const std::string& pluginDir, Json& doc,
                     SceneHeader& header, SceneErrors& errors) {
  std::string text, error;
  if (!vlxjson::readRegularFile(file, text, error)) {
    errors.Add("", "the scene file " + error);
    return false;
  }
  // A string holding a NUL byte is valid JSON refused: its line says why, not "invalid JSON".
  vlxjson::Refusal refusal;
  if (!vlxjson::parseChecked(text, doc, error, &refusal)) {
    errors.Add("", refusal == vlxjson::Refusal::kNulByte ? error : "invalid JSON: " + error);
    return false;
  }
  if (!doc.is_object()) {
    errors.Add("", "expected a JSON object at the top");
    return false;
  }
  header.folder = vlxtools::folderOfFile(file);
  // Unknown top-level keys are reported but do not stop the checks that follow.
  CheckKeys(
      doc,
      {"plugins", "frames", "nodes", "connections", "evaluate", "commands", "input", "comment"}, "",
      errors);

  // Plug-ins: names or paths, each present once.
  Json plugins = doc.contains("plugins") ? doc["plugins"] : Json::array({"SoftimageVortalis"});
  if (!plugins.is_array() || plugins.empty()) {
    errors.Add("plugins", "expected a non-empty array of plug-in names or paths");
  } else {
    for (size_t i = 0; i < plugins.size(); ++i) {
      std::string place = "plugins[" + std::to_string(i) + "]";
      if (!plugins[i].is_string()) {
        errors.Add(place, "expected a string, found " + KindOf(plugins[i]));
        continue;
      }
      std::string path =
          vlxtools::libraryPath(plugins[i].get<std::string>(), pluginDir, header.folder);
      // Duplicates are compared after resolving, so a bare name and the path it resolves to count
      // as the same plug-in.
      if (vlxtools::holdsNulByte(path))
        errors.Add(place, vlxtools::nulByteText("plug-in", path));
      else if (access(path.c_str(), F_OK) != 0)
        errors.Add(place, "plug-in not found: " + vlxtools::shownLibraryPath(path));
      else if (std::find(header.pluginPaths.begin(), header.pluginPaths.end(), path) !=
               header.pluginPaths.end())
        errors.Add(place, "plug-in listed twice: " + vlxtools::shownLibraryPath(path));
      else
        header.pluginPaths.push_back(path);
    }
  }
  if (doc.contains("frames")) ReadFrames(doc["frames"], header.frames, errors);
  // False when any error has been recorded, including unknown keys and bad frames.
  return errors.Empty();
}

namespace {

// The plug-in that registers node type `type`, with its description; null when none does.
Host::Plugin* FindNodeType(const std::vector<Host::Plugin*>& plugins, const std::string& type,
                           const Host::NodeDesc*& desc) {
  // Plug-ins are searched in list order, and the first that registers `type` wins.
  desc = nullptr;
  for (Host::Plugin* p : plugins)
    if ((desc = p->Registrations().FindNode(type))) return p;
  return nullptr;
}

// One entry of "nodes": the node joins the graph and its port values the scene. Its name
// goes to `broken` when the node is refused.
void ReadNode(const std::string& name, const Json& node, const std::vector<Host::Plugin*>& plugins,
              SceneBuilder& builder, Scene& scene, SceneErrors& errors,
              std::set<std::string>& broken) {
  std::string place = "nodes." + name;
  // The name is marked broken up front and cleared only once the node is in the graph, so every
  // early return leaves it marked.
  broken.insert(name);
  if (!node.is_object() || !node.contains("type") || !node["type"].is_string()) {
    errors.Add(place, "expected {\"type\": node type, \"ports\": {...}}");
    return;
  }
  CheckKeys(node, {"type", "ports", "comment"}, place, errors);
  std::string type = node["type"].get<std::string>();
  const Host::NodeDesc* desc = nullptr;
  Host::Plugin* owner = FindNodeType(plugins, type, desc);
  if (!desc) {
    errors.Add(place + ".type", "unknown node type " + Quote(type));
    return;
  }
  Host::NodeCallbacks callbacks = owner->CallbacksOf(type);
  if (!callbacks.evaluate) {
    errors.Add(place + ".type", "plug-in " + owner->Path() + " exports no " + type + "_Evaluate");
    return;
  }
  Host::NodeInstance* instance = scene.graph.AddNode(name, *desc, callbacks);
  broken.erase(name);
  const Json ports = node.contains("ports") ? node["ports"] : Json::object();
  // The node stays in the graph even when its ports are malformed; only the port values are lost.
  if (!ports.is_object()) {
    errors.Add(place + ".ports", "expected an object of port values");
    return;
  }
  for (const auto& port : ports.items()) {
    std::string at = place + ".ports." + port.key();
    const PortDesc* in = instance->Desc().FindInput(port.key());
    // An output named here gets its own message, since only inputs take values.
    if (!in) {
      errors.Add(at,
                 instance->Desc().FindOutput(port.key())
                     ? Quote(port.key()) + " is an output of " + type + "; only inputs take values"
                     : "unknown input port of " + type);
      continue;
    }
    // A value that fails is reported by the builder and skipped; the node's other ports are still
    // read.
    if (auto source = builder.PortSource(port.value(), *in, at))
      scene.values.push_back({instance, in->id, std::move(source)});
  }
}

// One entry of "connections": [source node, output port, destination node, input port].
using ValuedInputs = std::set<std::pair<const Host::NodeInstance*, uint32_t>>;

void ReadConnection(const Json& c, const std::string& place, Scene& scene, SceneErrors& errors,
                    const std::set<std::string>& broken, const ValuedInputs& valued) {
  if (!IsStringTuple(c, 4)) {
    errors.Add(place, "expected [source node, output port, destination node, input port]");
    return;
  }
  std::string names[4];
  for (int k = 0; k < 4; ++k) names[k] = c[k].get<std::string>();
  Host::NodeInstance* src = scene.graph.Find(names[0]);
  Host::NodeInstance* dst = scene.graph.Find(names[2]);
  // A name that belongs to a refused node was already reported under "nodes", so it is not
  // reported again here.
  if (!src || !dst) {
    for (int k : {0, 2})
      if (!scene.graph.Find(names[k]) && !broken.count(names[k]))
        errors.Add(place, "unknown node " + Quote(names[k]));
    return;
  }
  const PortDesc* out = src->Desc().FindOutput(names[1]);
  const PortDesc* in = dst->Desc().FindInput(names[3]);
  // Both port errors are reported before returning.
  if (!out) errors.Add(place, Quote(names[1]) + " is not an output of " + src->Desc().name);
  if (!in) errors.Add(place, Quote(names[3]) + " is not an input of " + dst->Desc().name);
  if (!out || !in) return;
  // An input given a value in "nodes" cannot also be connected.
  const bool hasValue = valued.count({dst, in->id}) > 0;
  std::string reason;
  if (hasValue)
    errors.Add(place, "input " + Quote(names[3]) + " of " + Quote(names[2]) +
                          " also has a value in nodes." + names[2] + ".ports");
  else if (!scene.graph.Connect(*src, out->id, *dst, in->id, &reason).Succeeded())
    errors.Add(place, reason);
}

// The connections, then a cycle among them reported.
void ReadConnections(const Json& doc, Scene& scene, SceneErrors& errors,
                     const std::set<std::string>& broken) {
  const Json connections = doc.contains("connections") ? doc["connections"] : Json::array();
  if (!connections.is_array()) errors.Add("connections", "expected an array of connections");
  // Built once from `scene.values`, so each connection costs one set lookup instead of a scan.
  ValuedInputs valued;  // inputs given a value in "nodes", looked up once per connection
  for (const PortAssignment& a : scene.values) valued.insert({a.node, a.port});
  for (size_t i = 0; connections.is_array() && i < connections.size(); ++i)
    ReadConnection(connections[i], "connections[" + std::to_string(i) + "]", scene, errors, broken,
                   valued);
  // The cycle search runs over whichever connections were made, even after connection errors.
  std::vector<std::string> cycle = scene.graph.FindCycle();
  if (!cycle.empty()) {
    std::string path;
    for (const std::string& n : cycle) path += (path.empty() ? "" : " -> ") + n;
    errors.Add("connections", "cycle: " + path);
  }
}

// The outputs pulled every frame.
void ReadTargets(const Json& doc, Scene& scene, SceneErrors& errors,
                 const std::set<std::string>& broken) {
  // "evaluate" is required, unlike "nodes" and "connections", which default to empty.
  if (!doc.contains("evaluate") || !doc["evaluate"].is_array()) {
    errors.Add("evaluate", "expected an array of [node, output port]");
    return;
  }
  const Json& targets = doc["evaluate"];
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string place = "evaluate[" + std::to_string(i) + "]";
    if (!IsStringTuple(targets[i], 2)) {
      errors.Add(place, "expected [node, output port]");
      continue;
    }
    std::string name = targets[i][0].get<std::string>(), port = targets[i][1].get<std::string>();
    Host::NodeInstance* node = scene.graph.Find(name);
    if (!node) {
      if (!broken.count(name)) errors.Add(place, "unknown node " + Quote(name));
      continue;
    }
    const PortDesc* out = node->Desc().FindOutput(port);
    if (!out) {
      errors.Add(place, Quote(port) + " is not an output of " + node->Desc().name);
      continue;
    }
    // The label "node.port" names the output.
    scene.targets.push_back({node, out->id, name + "." + port});
  }
}

}  // namespace

bool BuildScene(const Json& doc, const SceneHeader& header,
                const std::vector<Host::Plugin*>& plugins, Scene& scene, SceneErrors& errors) {
  SceneBuilder builder(header, errors);
  std::set<std::string> broken;  // nodes refused: later references to them are not reported again

  // Nodes, with their port values.
  Json nodes = doc.contains("nodes") ? doc["nodes"] : Json::object();
  if (!nodes.is_object()) {
    errors.Add("nodes", "expected an object of named nodes");
    // Carries on with no nodes so that connections and targets are still checked.
    nodes = Json::object();
  }
  for (const auto& item : nodes.items())
    ReadNode(item.key(), item.value(), plugins, builder, scene, errors, broken);
  // Order matters: nodes must be in the graph and their values in `scene.values` before
  // connections are read, and targets look up the same nodes.
  ReadConnections(doc, scene, errors, broken);
  ReadTargets(doc, scene, errors, broken);
  return errors.Empty();
}

}  // namespace vlxhost
