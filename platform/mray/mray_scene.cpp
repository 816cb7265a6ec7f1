// The renderer stand-in's shader declarations and its scene reader (JSON).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/scene_json/checked_json.h"

#include "mray_internal.h"
#include "mray_renderer.h"

namespace mray {

// ------------------------------------------------------------------ declarations

int paramWords(ParamType type) {
  switch (type) {
    case ParamType::Vector: return 3;
    case ParamType::Color: return 4;
    default: return 1;
  }
}

namespace {

using P = ParamType;

// Builds each shader declaration in a fixed order: the name looked up by scenes, a second name,
// the result type, a flag the scene reader treats as "is a volume shader", and the parameters with
// their defaults. The parameter order here is the word order of every parameter block built from
// the declaration.
std::vector<ShaderDecl> buildDecls() {
  std::vector<ShaderDecl> d;
  d.push_back({"VolumeShader",
               "VLX_VolumeShader",
               P::Color,
               true,
               {{"step", P::Scalar, {0.1f}},
                {"extinctionWeight", P::Scalar, {1}},
                {"extinction", P::Color, {0, 0, 0, 0}},
                {"shadowWeight", P::Scalar, {1}},
                {"shadowExtinction", P::Color, {0, 0, 0, 0}},
                {"scatteringWeight", P::Scalar, {1}},
                {"scattering", P::Color, {0, 0, 0, 0}},
                {"phaseG", P::Scalar, {0}},
                {"scatteredWeight", P::Scalar, {1}},
                {"scattered", P::Color, {0, 0, 0, 0}},
                {"emissionWeight", P::Scalar, {1}},
                {"emission", P::Color, {0, 0, 0, 0}},
                {"smearWeight", P::Scalar, {0}},
                {"smear", P::Vector, {0, 0, 0}},
                {"smearOffset", P::Scalar, {0}},
                {"smearSpacing", P::Scalar, {0.1f}},
                {"volumeScale", P::Scalar, {1}}}});
  d.push_back({"PackedVolumeShader",
               "VLX_PackedVolumeShader",
               P::Color,
               true,
               {{"step", P::Scalar, {0.1f}},
                {"formatOverride", P::Integer, {-1}},
                {"frame", P::Integer, {0}},
                {"folder", P::String, {}},
                {"fileName", P::String, {}},
                {"eyeAbsColor", P::Color, {1, 1, 1, 1}},
                {"lhtAbsColor", P::Color, {1, 1, 1, 1}},
                {"scattColor", P::Color, {1, 1, 1, 1}},
                {"phaseG", P::Scalar, {0}},
                {"mscatteredColor", P::Color, {1, 1, 1, 1}},
                {"emissionColor", P::Color, {1, 1, 1, 1}},
                {"smearWeight", P::Scalar, {1}},
                {"volumeScale", P::Scalar, {1}}}});
  d.push_back({"ReadFieldScalar",
               "VLX_ReadFieldScalar",
               P::Scalar,
               false,
               {{"frame", P::Integer, {0}}, {"folder", P::String, {}}, {"file", P::String, {}}}});
  d.push_back({"ReadFieldVector3",
               "VLX_ReadFieldVector3",
               P::Vector,
               false,
               {{"frame", P::Integer, {0}},
                {"folder", P::String, {}},
                {"fileX", P::String, {}},
                {"fileY", P::String, {}},
                {"fileZ", P::String, {}}}});
  // The two grid readers share one parameter list and differ only in their second name and result
  // type, so one loop builds both.
  for (const char* n : {"ReadVDBGridScalar", "ReadVDBGridVector3"}) {
    const bool vec = std::strcmp(n, "ReadVDBGridVector3") == 0;
    d.push_back(
        {n,
         vec ? "VLX_ReadVDBGridVector3" : "VLX_ReadVDBGridScalar",
         vec ? P::Vector : P::Scalar,
         false,
         {{"frame", P::Integer, {0}}, {"folder", P::String, {}}, {"file", P::String, {}}, {"grid", P::String, {}}}});
  }
  d.push_back({"Blackbody",
               "VLX_Blackbody",
               P::Color,
               false,
               {{"input", P::Scalar, {0}},
                {"low", P::Scalar, {0}},
                {"high", P::Scalar, {1}},
                {"gamma", P::Scalar, {1}},
                {"blend", P::Scalar, {0}},
                {"clamp", P::Boolean, {0}},
                {"maxColor", P::Color, {1, 1, 1, 1}}}});
  return d;
}

}  // namespace

// The static local is built on the first call and never changed afterwards. Pointers into it, such
// as those kept by scene instances, therefore stay valid for the rest of the program.
const std::vector<ShaderDecl>& shaderDecls() {
  static const std::vector<ShaderDecl> decls = buildDecls();
  return decls;
}

// A linear search by exact name. A null return is how parseShaderNames detects an unknown shader.
const ShaderDecl* findShaderDecl(const std::string& name) {
  for (const ShaderDecl& d : shaderDecls())
    if (name == d.name) return &d;
  return nullptr;
}

// Maps the local box through a uniform scale and a translation. For example, with min -1, max 1,
// scale 2 and translate 5, the result is lo 3 and hi 7 on that axis. Taking min and max per axis
// keeps lo no greater than hi whatever the sign of the scale.
void Object::worldBox(float lo[3], float hi[3]) const {
  for (int a = 0; a < 3; ++a) {
    const float u = boxMin[a] * scale + translate[a];
    const float v = boxMax[a] * scale + translate[a];
    lo[a] = std::min(u, v);
    hi[a] = std::max(u, v);
  }
}

// ------------------------------------------------------------------ scene reading

namespace {

using json = nlohmann::json;

// Carries a "place: reason" message from deep in the reader up to parseScene. There it becomes the
// returned error text.
struct SceneError {
  std::string text;
};

[[noreturn]] void fail(const std::string& place, const std::string& what) { throw SceneError{place + ": " + what}; }

// Accepts an array of minN to maxN finite numbers. Elements are written to `out` as they are
// checked, so a failure can leave `out` partly written. Every caller refuses the scene in that
// case. Entries past the array's length keep whatever the caller preset, such as an alpha of 1.
bool readFloats(const json& v, float* out, size_t minN, size_t maxN) {
  if (!v.is_array() || v.size() < minN || v.size() > maxN) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_number()) return false;
    out[i] = v[i].get<float>();
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

// An absent key leaves `out` untouched, so the caller's preset value acts as the default. A
// present key must hold exactly three finite numbers.
void vec3(const json& obj, const char* key, float out[3], const std::string& place) {
  if (!obj.contains(key)) return;
  if (!readFloats(obj[key], out, 3, 3)) fail(place + "." + key, "expected three numbers [x, y, z]");
}

// Infinity and NaN are refused. Only finite values reach the float conversion.
float number(const json& obj, const char* key, float def, const std::string& place) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_number() || !std::isfinite(v.get<double>())) fail(place + "." + key, "expected a number");
  return v.get<float>();
}

// The value must be written as a whole number; 3.0 is refused. The range check runs on 64 bits
// before narrowing to int. For example, 20000 for width exceeds 16384 and is refused.
int integer(const json& obj, const char* key, int def, int lo, int hi, const std::string& place) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
    fail(place + "." + key, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(v.get<int64_t>());
}

// Checks that the value is an object and that every key in it is one of `keys`. A misspelt key is
// reported rather than ignored.
void checkKeys(const json& obj, const std::string& place, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) fail(place, "expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(place + "." + it.key(), "unknown key");
  }
}

void parseImage(const json& im, Scene& scene) {
  checkKeys(im, "image", {"width", "height", "samples", "background"});
  // Width and height default to the values the Scene already holds. Samples defaults to 1 and may
  // go no higher than 16.
  scene.width = integer(im, "width", scene.width, 1, 16384, "image");
  scene.height = integer(im, "height", scene.height, 1, 16384, "image");
  scene.samples = integer(im, "samples", 1, 1, 16, "image");
  if (im.contains("background")) {
    // An alpha of 1 is preset, so a three-number background is opaque.
    float bg[4] = {0, 0, 0, 1};
    if (!readFloats(im["background"], bg, 3, 4))
      fail("image.background", "expected a colour [r, g, b] or [r, g, b, a]");
    std::memcpy(scene.background, bg, sizeof(bg));
  }
}

void parseCamera(const json& c, Scene& scene) {
  checkKeys(c, "camera", {"position", "lookAt", "up", "fov"});
  vec3(c, "position", scene.camera.position, "camera");
  vec3(c, "lookAt", scene.camera.lookAt, "camera");
  vec3(c, "up", scene.camera.up, "camera");
  scene.camera.fov = number(c, "fov", scene.camera.fov, "camera");
  // The check is written as a negated range so that any value outside (0, 180) is refused.
  if (!(scene.camera.fov > 0.0f && scene.camera.fov < 180.0f)) fail("camera.fov", "expected degrees between 0 and 180");
  float f[3];
  for (int a = 0; a < 3; ++a) f[a] = scene.camera.lookAt[a] - scene.camera.position[a];
  // The view direction is lookAt minus position. If its length is zero, no view direction exists.
  if (!(dot3(f, f) > 0.0f)) fail("camera.lookAt", "must differ from the position");
  const float* u = scene.camera.up;
  // Computes the cross product of the view direction and up. A zero result means up is parallel to
  // the view. For example, position (0,0,0), lookAt (0,0,-1) and up (0,0,1) give (0,0,0) and are
  // refused.
  const float cx = f[1] * u[2] - f[2] * u[1], cy = f[2] * u[0] - f[0] * u[2], cz = f[0] * u[1] - f[1] * u[0];
  if (!(cx * cx + cy * cy + cz * cz > 0.0f)) fail("camera.up", "must not be parallel to the view direction");
}

// Returns the instance's index, or -1 when no instance has that name. Objects and bindings store
// this index.
int findInstance(const Scene& scene, const std::string& name) {
  for (size_t k = 0; k < scene.instances.size(); ++k)
    if (scene.instances[k].name == name) return static_cast<int>(k);
  return -1;
}

// The shader instances' names and shaders, before any parameter (bindings may point forward).
void parseShaderNames(const json& shaders, Scene& scene) {
  // Instance k is pushed at index k, so the later passes can address the JSON entry and the
  // instance by the same i. The duplicate check compares against every earlier instance.
  for (size_t i = 0; i < shaders.size(); ++i) {
    const std::string place = "shaders[" + std::to_string(i) + "]";
    const json& s = shaders[i];
    checkKeys(s, place, {"name", "shader", "params"});
    if (!s.contains("name") || !s["name"].is_string() || s["name"].get<std::string>().empty())
      fail(place + ".name", "expected a non-empty name");
    Instance inst;
    inst.name = s["name"].get<std::string>();
    for (const Instance& other : scene.instances)
      if (other.name == inst.name) fail(place + ".name", "\"" + inst.name + "\" is used twice");
    if (!s.contains("shader") || !s["shader"].is_string()) fail(place + ".shader", "expected a shader name");
    inst.decl = findShaderDecl(s["shader"].get<std::string>());
    if (!inst.decl) {
      std::string known;
      // Lists every declared shader name, separated by commas, in the error for an unknown shader.
      for (const ShaderDecl& d : shaderDecls()) known += std::string(known.empty() ? "" : ", ") + d.name;
      fail(place + ".shader", "unknown shader \"" + s["shader"].get<std::string>() + "\" (known: " + known + ")");
    }
    scene.instances.push_back(std::move(inst));
  }
}

// A parameter's value written at `dst` (strings as tags of the scene's strings).
void parseParamValue(const json& v, const ParamDecl& p, const std::string& where, uint32_t* dst, Scene& scene) {
  // Each case writes exactly paramWords(p.type) words at `dst`. The String case is the exception:
  // it writes one tag word, whatever the string's length.
  switch (p.type) {
    case ParamType::Scalar: {
      if (!v.is_number() || !std::isfinite(v.get<double>())) fail(where, "expected a number or a binding");
      const float f = v.get<float>();
      // A march advances by its step: 0 or less would never get anywhere.
      if (std::strcmp(p.name, "step") == 0 && !(f > 0.0f)) fail(where, "expected a number above 0");
      // The float's bit pattern goes into the 32-bit word unchanged, as the block layout requires.
      std::memcpy(dst, &f, 4);
      break;
    }
    case ParamType::Integer: {
      // The range is checked on the 64-bit value, so a value outside int32 is refused before the
      // cast.
      if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX)
        fail(where, "expected a 32-bit whole number or a binding");
      const int32_t x = static_cast<int32_t>(v.get<int64_t>());
      std::memcpy(dst, &x, 4);
      break;
    }
    case ParamType::Boolean: {
      if (!v.is_boolean()) fail(where, "expected true or false, or a binding");
      const int32_t x = v.get<bool>() ? 1 : 0;
      std::memcpy(dst, &x, 4);
      break;
    }
    case ParamType::String: {
      if (!v.is_string()) fail(where, "expected a string");
      // The tag is the string's 1-based position in scene.strings, so the first string gives tag
      // 1. A string parameter left unset keeps the word 0 from the zero-filled block.
      scene.strings.push_back(v.get<std::string>());
      const miTag tag = static_cast<miTag>(scene.strings.size());
      std::memcpy(dst, &tag, 4);
      break;
    }
    case ParamType::Vector: {
      float f[3];
      if (!readFloats(v, f, 3, 3)) fail(where, "expected a vector [x, y, z] or a binding");
      std::memcpy(dst, f, 12);
      break;
    }
    case ParamType::Color: {
      float f[4] = {0, 0, 0, 1};
      if (!readFloats(v, f, 3, 4)) fail(where, "expected a colour [r, g, b] or [r, g, b, a], or a binding");
      // A three-number colour writes the preset alpha of 1 into the fourth word.
      std::memcpy(dst, f, 16);
      break;
    }
  }
}

// A binding of a parameter to the value of another (non-volume) instance, on its `n` words.
void parseBinding(const json& v, const ParamDecl& p, const std::string& where, size_t word, int n, Instance& inst,
                  Scene& scene) {
  // A binding is an object holding exactly one key, "bind".
  checkKeys(v, where, {"bind"});
  if (!v.contains("bind") || !v["bind"].is_string()) fail(where, "expected {\"bind\": \"instance name\"}");
  if (p.type == ParamType::String) fail(where, "string parameters cannot be bound");
  const int target = findInstance(scene, v["bind"].get<std::string>());
  if (target < 0) fail(where + ".bind", "no shader instance named \"" + v["bind"].get<std::string>() + "\"");
  // Volume instances produce no value, so they cannot serve as a binding target.
  if (scene.instances[target].decl->volume)
    fail(where + ".bind", "\"" + scene.instances[target].name + "\" is a volume shader and gives no value");
  scene.bindings.push_back({target, p.type});
  // Binding ids start at 1, because 0 in a binding word means the value is read from the block.
  // orderInitialisation reads the binding back as bindings[id - 1].
  const miInteger id = static_cast<miInteger>(scene.bindings.size());
  // Every word of the parameter gets the same id. For example, a colour starting at word 5 marks
  // words 5 to 8.
  for (int k = 0; k < n; ++k) inst.bindings[word + k] = id;
}

// Instance i's parameter block: the declared defaults, overridden by values and bindings.
void parseShaderParams(const json& shader, size_t i, Scene& scene) {
  Instance& inst = scene.instances[i];
  const std::string place = "shaders[" + std::to_string(i) + "] (\"" + inst.name + "\").params";
  size_t words = 0;
  // The block size is the sum of the parameters' word counts, with no padding. For example,
  // ReadFieldVector3 takes 1 + 1 + 1 + 1 + 1 = 5 words.
  for (const ParamDecl& p : inst.decl->params) words += paramWords(p.type);
  inst.block.assign(words, 0u);
  inst.bindings.assign(words, 0);
  const json& params = shader.contains("params") ? shader["params"] : json::object();
  if (!params.is_object()) fail(place, "expected an object of parameter values");
  // Every given key is checked against the declaration before any value is read. An unknown
  // parameter is therefore reported ahead of any bad value.
  for (auto it = params.begin(); it != params.end(); ++it) {
    bool known = false;
    for (const ParamDecl& p : inst.decl->params) known = known || it.key() == p.name;
    if (!known) fail(place + "." + it.key(), std::string("not a parameter of ") + inst.decl->name);
  }
  size_t word = 0;
  for (const ParamDecl& p : inst.decl->params) {
    const std::string where = place + "." + p.name;
    uint32_t* dst = inst.block.data() + word;
    const int n = paramWords(p.type);
    // Strings have no default words to copy; their word stays 0.
    if (p.type != ParamType::String) std::memcpy(dst, p.defaults, 4 * n);
    if (p.type == ParamType::Integer || p.type == ParamType::Boolean) {
      // Integer and boolean words are rewritten as int32 from the declared default. For example,
      // formatOverride holds -1 as a whole number, not as the bit pattern of -1 as a float.
      const int32_t v = static_cast<int32_t>(p.defaults[0]);
      std::memcpy(dst, &v, 4);
    }
    if (params.contains(p.name)) {
      const json& v = params[p.name];
      // An object value is taken as a binding. Any other value is parsed as a literal of the
      // parameter's type.
      if (v.is_object()) parseBinding(v, p, where, word, n, inst, scene);
      else parseParamValue(v, p, where, dst, scene);
    }
    // The word offset advances by the parameter's size, keeping `dst` aligned to the declaration
    // order.
    word += n;
  }
}

// Bound instances are initialised before the instances that bind them; a cycle is refused.
void orderInitialisation(Scene& scene) {
  // The states are 0 for unvisited, 1 for on the current path and 2 for done. Meeting a 1 again
  // means a binding leads back to an instance still being visited.
  std::vector<int> state(scene.instances.size(), 0);
  std::function<void(int, const std::string&)> visit = [&](int i, const std::string& path) {
    if (state[i] == 2) return;
    if (state[i] == 1) fail("shaders", "bindings form a cycle: " + path + " -> " + scene.instances[i].name);
    state[i] = 1;
    const Instance& inst = scene.instances[i];
    for (miInteger b : inst.bindings)
      if (b > 0) visit(scene.bindings[b - 1].target, path + " -> " + inst.name);
    state[i] = 2;
    // The order is post-order, so every instance appears after all the instances it binds.
    scene.initOrder.push_back(i);
  };
  // Every instance appears in initOrder exactly once, including instances that nothing binds.
  for (size_t i = 0; i < scene.instances.size(); ++i) visit(static_cast<int>(i), "");
}

void parseObjects(const json& objects, Scene& scene) {
  if (!objects.is_array()) fail("objects", "expected a list of objects");
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string place = "objects[" + std::to_string(i) + "]";
    const json& o = objects[i];
    checkKeys(o, place, {"name", "min", "max", "translate", "scale", "volume"});
    Object obj;
    // An object without a string name takes its place in the list as its name, such as
    // "objects[2]".
    obj.name = o.contains("name") && o["name"].is_string() ? o["name"].get<std::string>() : place;
    vec3(o, "min", obj.boxMin, place);
    vec3(o, "max", obj.boxMax, place);
    for (int a = 0; a < 3; ++a)
      if (!(obj.boxMin[a] < obj.boxMax[a])) fail(place, "the box's min must lie below its max on every axis");
    vec3(o, "translate", obj.translate, place);
    obj.scale = number(o, "scale", 1.0f, place);
    if (!(obj.scale > 0.0f)) fail(place + ".scale", "expected a positive number");
    if (!o.contains("volume") || !o["volume"].is_string())
      fail(place + ".volume", "expected the name of a volume shader instance");
    // Instances are all parsed before objects, so any instance name can be referenced here.
    obj.volume = findInstance(scene, o["volume"].get<std::string>());
    if (obj.volume < 0) fail(place + ".volume", "no shader instance named \"" + o["volume"].get<std::string>() + "\"");
    if (!scene.instances[obj.volume].decl->volume)
      fail(place + ".volume", "\"" + o["volume"].get<std::string>() + "\" is not a volume shader");
    scene.objects.push_back(obj);
  }
}

void parseLights(const json& lights, Scene& scene) {
  if (!lights.is_array()) fail("lights", "expected a list of lights");
  for (size_t i = 0; i < lights.size(); ++i) {
    const std::string place = "lights[" + std::to_string(i) + "]";
    const json& l = lights[i];
    checkKeys(l, place, {"type", "position", "direction", "color", "intensity"});
    Light light;
    // A missing or non-string type becomes an empty string and falls through to the refusal below.
    const std::string type = l.contains("type") && l["type"].is_string() ? l["type"].get<std::string>() : "";
    if (type == "directional") {
      light.directional = true;
      if (!l.contains("direction")) fail(place + ".direction", "a directional light needs a direction");
      vec3(l, "direction", light.direction, place);
      if (!(dot3(light.direction, light.direction) > 0.0f)) fail(place + ".direction", "must not be zero");
    } else if (type == "point") {
      if (!l.contains("position")) fail(place + ".position", "a point light needs a position");
      vec3(l, "position", light.position, place);
    } else {
      fail(place + ".type", "expected \"point\" or \"directional\"");
    }
    vec3(l, "color", light.color, place);
    const float intensity = number(l, "intensity", 1.0f, place);
    // Intensity is folded into the colour. For example, colour [1, 0.5, 0] with intensity 2 is
    // stored as [2, 1, 0].
    for (float& c : light.color) c *= intensity;
    scene.lights.push_back(light);
    // lightTags runs parallel to lights. Light i gets the tag kLightTagBase + i.
    scene.lightTags.push_back(kLightTagBase + static_cast<miTag>(i));
  }
}

void parse(const json& root, Scene& scene) {
  checkKeys(root, "scene", {"image", "camera", "library", "threads", "rayType", "shaders", "objects", "lights"});
  if (root.contains("image")) parseImage(root["image"], scene);
  if (root.contains("library")) {
    if (!root["library"].is_string() || root["library"].get<std::string>().empty())
      fail("library", "expected the shader library's file name");
    scene.library = root["library"].get<std::string>();
  }
  // Threads defaults to 0 and may range from 0 to 4096.
  scene.threads = integer(root, "threads", 0, 0, 4096, "scene");
  // The ray type defaults to the eye type. Shadow rays are refused on the next line.
  scene.rayType = integer(root, "rayType", miRAY_EYE, 0, 1000, "scene");
  if (scene.rayType == miRAY_SHADOW) fail("scene.rayType", "eye rays cannot be shadow rays (type 5)");
  if (!root.contains("camera")) fail("scene", "a camera is required");
  parseCamera(root["camera"], scene);

  // Absent lists read as this empty array, so a scene without shaders, objects or lights still
  // passes the type checks.
  const json empty = json::array();
  const json& shaders = root.contains("shaders") ? root["shaders"] : empty;
  if (!shaders.is_array()) fail("shaders", "expected a list of shader instances");
  // Names come before parameters so that a binding may point forward. Parameters come before the
  // ordering, because the ordering reads the bindings, and objects come last because they look up
  // instances.
  parseShaderNames(shaders, scene);
  for (size_t i = 0; i < shaders.size(); ++i) parseShaderParams(shaders[i], i, scene);
  orderInitialisation(scene);
  parseObjects(root.contains("objects") ? root["objects"] : empty, scene);
  parseLights(root.contains("lights") ? root["lights"] : empty, scene);
}

}  // namespace

// The scene is reset on entry and again on each failure. A caller therefore receives either a
// complete scene or an empty one, and every error is prefixed with `source`.
bool parseScene(const std::string& text, const std::string& source, Scene& scene, std::string& error) {
  scene = Scene();
  scene.source = source;
  json root;
  std::string why;
  // A string holding a NUL byte is valid JSON refused: its line says why, not "not valid JSON".
  vlxjson::Refusal refusal;
  if (!vlxjson::parseChecked(text, root, why, &refusal)) {
    // A NUL-byte refusal shows the checker's own reason. Every other refusal is reported as not
    // valid JSON.
    error = source + (refusal == vlxjson::Refusal::kNulByte ? ": " + why : ": not valid JSON (" + why + ")");
    return false;
  }
  try {
    parse(root, scene);
  } catch (const SceneError& e) {
    error = source + ": " + e.text;
    scene = Scene();
    return false;
  } catch (const json::exception& e) {
    error = source + ": " + e.what();
    scene = Scene();
    return false;
  }
  return true;
}

// Reads only a regular file. The path doubles as the source name in error messages.
bool loadScene(const std::string& path, Scene& scene, std::string& error) {
  std::string text, why;
  if (!vlxjson::readRegularFile(path, text, why)) {
    error = path + ": " + why;
    return false;
  }
  return parseScene(text, path, scene, error);
}

}  // namespace mray
