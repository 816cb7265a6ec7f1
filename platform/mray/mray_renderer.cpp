#include "mray_renderer.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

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

std::vector<ShaderDecl> buildDecls() {
  std::vector<ShaderDecl> d;
  d.push_back({"VolumeShader", "VLX_VolumeShader", P::Color, true,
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
  d.push_back({"ReadFieldScalar", "VLX_ReadFieldScalar", P::Scalar, false,
               {{"frame", P::Integer, {0}}, {"folder", P::String, {}}, {"file", P::String, {}}}});
  d.push_back({"ReadFieldVector3", "VLX_ReadFieldVector3", P::Vector, false,
               {{"frame", P::Integer, {0}},
                {"folder", P::String, {}},
                {"fileX", P::String, {}},
                {"fileY", P::String, {}},
                {"fileZ", P::String, {}}}});
  for (const char* n : {"ReadVDBGridScalar", "ReadVDBGridVector3"}) {
    const bool vec = std::strcmp(n, "ReadVDBGridVector3") == 0;
    d.push_back({n, vec ? "VLX_ReadVDBGridVector3" : "VLX_ReadVDBGridScalar", vec ? P::Vector : P::Scalar,
                 false,
                 {{"frame", P::Integer, {0}},
                  {"folder", P::String, {}},
                  {"file", P::String, {}},
                  {"grid", P::String, {}}}});
  }
  d.push_back({"Blackbody", "VLX_Blackbody", P::Color, false,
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

const std::vector<ShaderDecl>& shaderDecls() {
  static const std::vector<ShaderDecl> decls = buildDecls();
  return decls;
}

const ShaderDecl* findShaderDecl(const std::string& name) {
  for (const ShaderDecl& d : shaderDecls())
    if (name == d.name) return &d;
  return nullptr;
}

void Object::worldBox(float lo[3], float hi[3]) const {
  for (int a = 0; a < 3; ++a) {
    const float u = boxMin[a] * scale + translate[a];
    const float v = boxMax[a] * scale + translate[a];
    lo[a] = std::min(u, v);
    hi[a] = std::max(u, v);
  }
}

// ------------------------------------------------------------------ log and hooks

namespace {

std::mutex g_logLock;
std::vector<std::string> g_log;
std::atomic<bool> g_logEcho{true};
std::atomic<bool> g_refuseUserPointer{false};
std::atomic<bool> g_answerParamSource{true};
std::atomic<int64_t> g_pinned{0};
std::atomic<const Scene*> g_dbScene{nullptr};  // scene whose strings mi_db_access serves

void appendLog(const char* level, const char* format, va_list args) {
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  std::lock_guard<std::mutex> lock(g_logLock);
  g_log.emplace_back(buffer);
  if (g_logEcho.load(std::memory_order_relaxed)) std::fprintf(stderr, "%s %s\n", level, buffer);
}

}  // namespace

void setRefuseUserPointer(bool refuse) { g_refuseUserPointer = refuse; }
void setAnswerParamSource(bool answer) { g_answerParamSource = answer; }
std::vector<std::string> logLines() {
  std::lock_guard<std::mutex> lock(g_logLock);
  return g_log;
}
void clearLog() {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_log.clear();
}
void setLogEcho(bool echo) { g_logEcho = echo; }
int64_t pinnedStrings() { return g_pinned.load(); }

}  // namespace mray

// ------------------------------------------------------------------ renderer functions

namespace {

struct ThreadContext {
  mray::Scene* scene;
  std::vector<std::array<float, 4>> buffers;  // one per binding
};

const mray::Object* objectOf(const miState* state) {
  return state ? static_cast<const mray::Object*>(state->object) : nullptr;
}

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Writes a bound instance's result, converted to the parameter's type, into `out`.
void convertResult(const float in[4], mray::ParamType from, mray::ParamType to, float out[4]) {
  using P = mray::ParamType;
  float v[4] = {in[0], in[1], in[2], in[3]};
  if (from == P::Scalar || from == P::Integer || from == P::Boolean) {
    if (from != P::Scalar) {
      int32_t i;
      std::memcpy(&i, in, 4);
      v[0] = static_cast<float>(i);
    }
    v[1] = v[2] = v[3] = v[0];
  } else if (from == P::Vector) {
    v[3] = 1.0f;
  }
  switch (to) {
    case P::Scalar:
      out[0] = (from == P::Vector || from == P::Color) ? (v[0] + v[1] + v[2]) / 3.0f : v[0];
      break;
    case P::Integer:
    case P::Boolean: {
      const int32_t i = static_cast<int32_t>(v[0]);
      std::memcpy(out, &i, 4);
      break;
    }
    default:
      std::memcpy(out, v, sizeof(v));
  }
}

void* evalBound(miState* state, void* param) {
  const miInteger b = miParameterBinding(state, param);
  if (b <= 0 || !state->renderer) return param;
  auto* ctx = static_cast<ThreadContext*>(state->renderer);
  mray::Scene& scene = *ctx->scene;
  if (static_cast<size_t>(b) > scene.bindings.size()) return param;
  const mray::Binding& binding = scene.bindings[b - 1];
  float* out = ctx->buffers[b - 1].data();
  mray::Instance& target = scene.instances[binding.target];
  float tmp[4] = {0, 0, 0, 0};
  if (target.ok && target.main) {
    miFunction* saved = state->shader;
    state->shader = &target.record;
    target.main(tmp, state, target.block.data());
    state->shader = saved;
  }
  convertResult(tmp, target.decl->result, binding.type, out);
  return out;
}

}  // namespace

#define MI_EXPORT extern "C" __attribute__((visibility("default")))

MI_EXPORT miBoolean mi_query(miInteger code, miState* state, miTag /*tag*/, void* result, ...) {
  if (code != miQ_FUNC_USERPTR || !state || !state->shader || !result) return 0;
  if (mray::g_refuseUserPointer.load(std::memory_order_relaxed)) return 0;
  *static_cast<void***>(result) = &state->shader->user_ptr;
  return 1;
}

MI_EXPORT void* mi_phen_eval(miState* state, void* param) { return evalBound(state, param); }
MI_EXPORT void* mi_phen_call(miState* state, void* param) { return evalBound(state, param); }

// The instance that evalBound would call for `param`.
MI_EXPORT miBoolean mi_param_source(miState* state, const void* param, miParamSource* out) {
  if (!out || !mray::g_answerParamSource.load(std::memory_order_relaxed)) return 0;
  const miInteger b = miParameterBinding(state, param);
  if (b <= 0 || !state->renderer) return 0;
  const mray::Scene& scene = *static_cast<ThreadContext*>(state->renderer)->scene;
  if (static_cast<size_t>(b) > scene.bindings.size()) return 0;
  const mray::Instance& target = scene.instances[scene.bindings[b - 1].target];
  out->function = &target.record;
  out->main = target.ok ? target.main : nullptr;
  return 1;
}

MI_EXPORT void* mi_db_access(miTag tag) {
  const mray::Scene* scene = mray::g_dbScene.load(std::memory_order_acquire);
  if (!scene || tag == 0 || tag > scene->strings.size()) return nullptr;
  mray::g_pinned.fetch_add(1);
  return const_cast<char*>(scene->strings[tag - 1].c_str());
}

MI_EXPORT void mi_db_unpin(miTag tag) {
  const mray::Scene* scene = mray::g_dbScene.load(std::memory_order_acquire);
  if (!scene || tag == 0 || tag > scene->strings.size()) return;
  mray::g_pinned.fetch_sub(1);
}

MI_EXPORT miBoolean mi_point_to_world(miState*, miVector* out, const miVector* in) {
  *out = *in;
  return 1;
}

MI_EXPORT miBoolean mi_point_to_object(miState* state, miVector* out, const miVector* in) {
  const mray::Object* o = objectOf(state);
  if (!o) {
    *out = *in;
    return 1;
  }
  const float s = o->scale != 0.0f ? 1.0f / o->scale : 1.0f;
  *out = {(in->x - o->translate[0]) * s, (in->y - o->translate[1]) * s, (in->z - o->translate[2]) * s};
  return 1;
}

MI_EXPORT miBoolean mi_instance_lightlist(miInteger* count, miTag** lights, miState* state) {
  auto* ctx = state ? static_cast<ThreadContext*>(state->renderer) : nullptr;
  if (!ctx || ctx->scene->lightTags.empty()) {
    *count = 0;
    *lights = nullptr;
    return 1;
  }
  *count = static_cast<miInteger>(ctx->scene->lightTags.size());
  *lights = ctx->scene->lightTags.data();
  return 1;
}

namespace {
constexpr miTag kLightTagBase = 0x40000000u;
}

MI_EXPORT miBoolean mi_sample_light(miColor* color, miVector* dir, miScalar* dotNl, miState* state,
                                    miTag light, miInteger* samples) {
  auto* ctx = state ? static_cast<ThreadContext*>(state->renderer) : nullptr;
  if (!ctx || !samples || *samples > 0 || light < kLightTagBase) return 0;
  mray::Scene& scene = *ctx->scene;
  const size_t index = light - kLightTagBase;
  if (index >= scene.lights.size()) return 0;
  const mray::Light& l = scene.lights[index];
  const float p[3] = {state->point.x, state->point.y, state->point.z};
  float d[3];
  float reach = 1e30f;
  float falloff = 1.0f;
  if (l.directional) {
    d[0] = -l.direction[0], d[1] = -l.direction[1], d[2] = -l.direction[2];
    const float n = std::sqrt(dot3(d, d));
    if (!(n > 0.0f)) return 0;
    d[0] /= n, d[1] /= n, d[2] /= n;
  } else {
    d[0] = l.position[0] - p[0], d[1] = l.position[1] - p[1], d[2] = l.position[2] - p[2];
    const float n2 = dot3(d, d);
    const float n = std::sqrt(n2);
    if (!(n > 0.0f)) return 0;
    d[0] /= n, d[1] /= n, d[2] /= n;
    reach = n;
    falloff = 1.0f / n2;
  }
  miColor c = {l.color[0] * falloff, l.color[1] * falloff, l.color[2] * falloff, 1.0f};
  // Shadow: the volume of the object being shaded, from the point to where the ray leaves
  // the object's box (or reaches the light).
  const mray::Object* o = objectOf(state);
  if (o && o->volume >= 0) {
    mray::Instance& vol = scene.instances[o->volume];
    float lo[3], hi[3];
    o->worldBox(lo, hi);
    float tExit = reach;
    for (int a = 0; a < 3; ++a) {
      if (d[a] > 0.0f) tExit = std::min(tExit, (hi[a] - p[a]) / d[a]);
      else if (d[a] < 0.0f) tExit = std::min(tExit, (lo[a] - p[a]) / d[a]);
    }
    if (vol.ok && vol.main && tExit > 0.0f) {
      miState shadow = *state;
      shadow.type = miRAY_SHADOW;
      shadow.org = state->point;
      shadow.dir = {d[0], d[1], d[2]};
      shadow.dist = tExit;
      shadow.shader = &vol.record;
      vol.main(&c, &shadow, vol.block.data());
    }
  }
  *color = c;
  *dir = {d[0], d[1], d[2]};
  if (dotNl) *dotNl = 1.0f;
  ++*samples;
  return 1;
}

MI_EXPORT void mi_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  mray::appendLog("[info]", format, args);
  va_end(args);
}
MI_EXPORT void mi_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  mray::appendLog("[error]", format, args);
  va_end(args);
}
MI_EXPORT void mi_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  mray::appendLog("[fatal]", format, args);
  va_end(args);
}
MI_EXPORT void mi_debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  mray::appendLog("[debug]", format, args);
  va_end(args);
}

namespace mray {

// ------------------------------------------------------------------ module handle

namespace {

std::string moduleDir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&mi_query), &info) || !info.dli_fname) return std::string();
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void* moduleHandle() {
  static void* handle = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&mi_query), &info) || !info.dli_fname) return static_cast<void*>(nullptr);
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
  return handle;
}

// ------------------------------------------------------------------ scene reading

namespace {

using json = nlohmann::json;

struct SceneError {
  std::string text;
};

[[noreturn]] void fail(const std::string& place, const std::string& what) { throw SceneError{place + ": " + what}; }

bool readFloats(const json& v, float* out, size_t minN, size_t maxN) {
  if (!v.is_array() || v.size() < minN || v.size() > maxN) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_number()) return false;
    out[i] = v[i].get<float>();
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

void vec3(const json& obj, const char* key, float out[3], const std::string& place) {
  if (!obj.contains(key)) return;
  if (!readFloats(obj[key], out, 3, 3)) fail(place + "." + key, "expected three numbers [x, y, z]");
}

float number(const json& obj, const char* key, float def, const std::string& place) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_number() || !std::isfinite(v.get<double>())) fail(place + "." + key, "expected a number");
  return v.get<float>();
}

int integer(const json& obj, const char* key, int def, int lo, int hi, const std::string& place) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
    fail(place + "." + key, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(v.get<int64_t>());
}

void checkKeys(const json& obj, const std::string& place, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) fail(place, "expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(place + "." + it.key(), "unknown key");
  }
}

void parse(const json& root, Scene& scene) {
  checkKeys(root, "scene", {"image", "camera", "library", "threads", "rayType", "shaders", "objects", "lights"});
  if (root.contains("image")) {
    const json& im = root["image"];
    checkKeys(im, "image", {"width", "height", "samples", "background"});
    scene.width = integer(im, "width", scene.width, 1, 16384, "image");
    scene.height = integer(im, "height", scene.height, 1, 16384, "image");
    scene.samples = integer(im, "samples", 1, 1, 16, "image");
    if (im.contains("background")) {
      float bg[4] = {0, 0, 0, 1};
      if (!readFloats(im["background"], bg, 3, 4)) fail("image.background", "expected a colour [r, g, b] or [r, g, b, a]");
      std::memcpy(scene.background, bg, sizeof(bg));
    }
  }
  if (root.contains("library")) {
    if (!root["library"].is_string() || root["library"].get<std::string>().empty())
      fail("library", "expected the shader library's file name");
    scene.library = root["library"].get<std::string>();
  }
  scene.threads = integer(root, "threads", 0, 0, 4096, "scene");
  scene.rayType = integer(root, "rayType", miRAY_EYE, 0, 1000, "scene");
  if (scene.rayType == miRAY_SHADOW) fail("scene.rayType", "eye rays cannot be shadow rays (type 5)");
  if (!root.contains("camera")) fail("scene", "a camera is required");
  {
    const json& c = root["camera"];
    checkKeys(c, "camera", {"position", "lookAt", "up", "fov"});
    vec3(c, "position", scene.camera.position, "camera");
    vec3(c, "lookAt", scene.camera.lookAt, "camera");
    vec3(c, "up", scene.camera.up, "camera");
    scene.camera.fov = number(c, "fov", scene.camera.fov, "camera");
    if (!(scene.camera.fov > 0.0f && scene.camera.fov < 180.0f)) fail("camera.fov", "expected degrees between 0 and 180");
    float f[3];
    for (int a = 0; a < 3; ++a) f[a] = scene.camera.lookAt[a] - scene.camera.position[a];
    if (!(dot3(f, f) > 0.0f)) fail("camera.lookAt", "must differ from the position");
    const float* u = scene.camera.up;
    const float cx = f[1] * u[2] - f[2] * u[1], cy = f[2] * u[0] - f[0] * u[2], cz = f[0] * u[1] - f[1] * u[0];
    if (!(cx * cx + cy * cy + cz * cz > 0.0f)) fail("camera.up", "must not be parallel to the view direction");
  }

  // Shader instances: first their names, then their parameters (bindings may point forward).
  const json empty = json::array();
  const json& shaders = root.contains("shaders") ? root["shaders"] : empty;
  if (!shaders.is_array()) fail("shaders", "expected a list of shader instances");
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
      for (const ShaderDecl& d : shaderDecls()) known += std::string(known.empty() ? "" : ", ") + d.name;
      fail(place + ".shader", "unknown shader \"" + s["shader"].get<std::string>() + "\" (known: " + known + ")");
    }
    scene.instances.push_back(std::move(inst));
  }
  auto findInstance = [&](const std::string& name) {
    for (size_t k = 0; k < scene.instances.size(); ++k)
      if (scene.instances[k].name == name) return static_cast<int>(k);
    return -1;
  };
  for (size_t i = 0; i < shaders.size(); ++i) {
    Instance& inst = scene.instances[i];
    const std::string place = "shaders[" + std::to_string(i) + "] (\"" + inst.name + "\").params";
    size_t words = 0;
    for (const ParamDecl& p : inst.decl->params) words += paramWords(p.type);
    inst.block.assign(words, 0u);
    inst.bindings.assign(words, 0);
    const json& params = shaders[i].contains("params") ? shaders[i]["params"] : json::object();
    if (!params.is_object()) fail(place, "expected an object of parameter values");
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
      if (p.type != ParamType::String) std::memcpy(dst, p.defaults, 4 * n);
      if (p.type == ParamType::Integer || p.type == ParamType::Boolean) {
        const int32_t v = static_cast<int32_t>(p.defaults[0]);
        std::memcpy(dst, &v, 4);
      }
      if (params.contains(p.name)) {
        const json& v = params[p.name];
        if (v.is_object()) {
          checkKeys(v, where, {"bind"});
          if (!v.contains("bind") || !v["bind"].is_string()) fail(where, "expected {\"bind\": \"instance name\"}");
          if (p.type == ParamType::String) fail(where, "string parameters cannot be bound");
          const int target = findInstance(v["bind"].get<std::string>());
          if (target < 0) fail(where + ".bind", "no shader instance named \"" + v["bind"].get<std::string>() + "\"");
          if (scene.instances[target].decl->volume)
            fail(where + ".bind", "\"" + scene.instances[target].name + "\" is a volume shader and gives no value");
          scene.bindings.push_back({target, p.type});
          const miInteger id = static_cast<miInteger>(scene.bindings.size());
          for (int k = 0; k < n; ++k) inst.bindings[word + k] = id;
        } else {
          switch (p.type) {
            case ParamType::Scalar: {
              if (!v.is_number() || !std::isfinite(v.get<double>())) fail(where, "expected a number or a binding");
              const float f = v.get<float>();
              std::memcpy(dst, &f, 4);
              break;
            }
            case ParamType::Integer: {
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
              std::memcpy(dst, f, 16);
              break;
            }
          }
        }
      }
      word += n;
    }
  }
  // Bound instances are initialised before the instances that bind them; a cycle is refused.
  {
    std::vector<int> state(scene.instances.size(), 0);
    std::function<void(int, const std::string&)> visit = [&](int i, const std::string& path) {
      if (state[i] == 2) return;
      if (state[i] == 1) fail("shaders", "bindings form a cycle: " + path + " -> " + scene.instances[i].name);
      state[i] = 1;
      const Instance& inst = scene.instances[i];
      for (miInteger b : inst.bindings)
        if (b > 0) visit(scene.bindings[b - 1].target, path + " -> " + inst.name);
      state[i] = 2;
      scene.initOrder.push_back(i);
    };
    for (size_t i = 0; i < scene.instances.size(); ++i) visit(static_cast<int>(i), "");
  }

  const json& objects = root.contains("objects") ? root["objects"] : empty;
  if (!objects.is_array()) fail("objects", "expected a list of objects");
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string place = "objects[" + std::to_string(i) + "]";
    const json& o = objects[i];
    checkKeys(o, place, {"name", "min", "max", "translate", "scale", "volume"});
    Object obj;
    obj.name = o.contains("name") && o["name"].is_string() ? o["name"].get<std::string>() : place;
    vec3(o, "min", obj.boxMin, place);
    vec3(o, "max", obj.boxMax, place);
    for (int a = 0; a < 3; ++a)
      if (!(obj.boxMin[a] < obj.boxMax[a])) fail(place, "the box's min must lie below its max on every axis");
    vec3(o, "translate", obj.translate, place);
    obj.scale = number(o, "scale", 1.0f, place);
    if (!(obj.scale > 0.0f)) fail(place + ".scale", "expected a positive number");
    if (!o.contains("volume") || !o["volume"].is_string()) fail(place + ".volume", "expected the name of a volume shader instance");
    obj.volume = findInstance(o["volume"].get<std::string>());
    if (obj.volume < 0) fail(place + ".volume", "no shader instance named \"" + o["volume"].get<std::string>() + "\"");
    if (!scene.instances[obj.volume].decl->volume)
      fail(place + ".volume", "\"" + o["volume"].get<std::string>() + "\" is not a volume shader");
    scene.objects.push_back(obj);
  }

  const json& lights = root.contains("lights") ? root["lights"] : empty;
  if (!lights.is_array()) fail("lights", "expected a list of lights");
  for (size_t i = 0; i < lights.size(); ++i) {
    const std::string place = "lights[" + std::to_string(i) + "]";
    const json& l = lights[i];
    checkKeys(l, place, {"type", "position", "direction", "color", "intensity"});
    Light light;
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
    for (float& c : light.color) c *= intensity;
    scene.lights.push_back(light);
    scene.lightTags.push_back(kLightTagBase + static_cast<miTag>(i));
  }
}

}  // namespace

bool parseScene(const std::string& text, const std::string& source, Scene& scene, std::string& error) {
  scene = Scene();
  scene.source = source;
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    error = source + ": not valid JSON (" + e.what() + ")";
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

bool loadScene(const std::string& path, Scene& scene, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be opened";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parseScene(ss.str(), path, scene, error);
}

// ------------------------------------------------------------------ renderer

Renderer::Renderer() = default;

Renderer::~Renderer() {
  for (void* c : contexts_) delete static_cast<ThreadContext*>(c);
  if (lib_) dlclose(lib_);
}

bool Renderer::loadLibrary(const std::string& path, std::string& error) {
  std::string candidate = path;
  if (path.find('/') == std::string::npos) {
    const std::string beside = moduleDir() + path;
    if (FILE* f = std::fopen(beside.c_str(), "rb")) {
      std::fclose(f);
      candidate = beside;
    }
  }
  lib_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    const char* e = dlerror();
    error = "cannot load shader library " + path + ": " + (e ? e : "unknown error");
    return false;
  }
  auto set = reinterpret_cast<miSetModuleHandleFn>(dlsym(lib_, "miSetModuleHandle"));
  if (!set) {
    error = path + ": not a shader library (no miSetModuleHandle)";
    dlclose(lib_);
    lib_ = nullptr;
    return false;
  }
  set(moduleHandle());
  return true;
}

void* Renderer::entry(const std::string& symbol) const { return lib_ ? dlsym(lib_, symbol.c_str()) : nullptr; }

Renderer::ShaderEntry* Renderer::entryFor(const ShaderDecl* decl) {
  for (ShaderEntry& e : shaders_)
    if (e.decl == decl) return &e;
  const std::string base = decl->symbol;
  ShaderEntry e{decl, reinterpret_cast<miShaderMain>(entry(base + "_mi")),
                reinterpret_cast<miShaderInit>(entry(base + "_mi_init")),
                reinterpret_cast<miShaderExit>(entry(base + "_mi_exit")), false};
  auto version = reinterpret_cast<miShaderVersion>(entry(base + "_mi_version"));
  if (!e.main || !e.init || !e.exit || !version) {
    std::fprintf(stderr, "vlxrender: shader %s: the library does not export %s_mi, _mi_init, _mi_exit and _mi_version\n",
                 decl->name, decl->symbol);
  } else if (version() != 1) {
    std::fprintf(stderr, "vlxrender: shader %s: version %d is not 1\n", decl->name, version());
  } else {
    e.ok = true;
  }
  shaders_.push_back(e);
  return &shaders_.back();
}

miState Renderer::makeState(Scene& scene, const Object* object) {
  auto* ctx = new ThreadContext{&scene, std::vector<std::array<float, 4>>(scene.bindings.size())};
  contexts_.push_back(ctx);
  miState s{};
  s.renderer = ctx;
  s.object = object;
  return s;
}

void Renderer::initShaders(Scene& scene) {
  g_dbScene.store(&scene, std::memory_order_release);
  shaders_.reserve(shaderDecls().size());
  for (Instance& inst : scene.instances) {
    inst.record = miFunction{};
    inst.record.param_words = static_cast<miInteger>(inst.block.size());
    inst.record.params = inst.block.data();
    inst.record.bindings = inst.bindings.data();
    for (miInteger b : inst.bindings) inst.record.params_bound |= (b > 0) ? 1 : 0;
    inst.record.renderer = &inst;
  }
  // Once per shader, in the order the scene first uses them.
  std::vector<ShaderEntry*> perShader;
  for (int i : scene.initOrder) {
    ShaderEntry* e = entryFor(scene.instances[i].decl);
    if (std::find(perShader.begin(), perShader.end(), e) != perShader.end()) continue;
    perShader.push_back(e);
    if (!e->ok) continue;
    miState s = makeState(scene, nullptr);
    miFunction shaderRecord{};
    s.shader = &shaderRecord;
    miBoolean request = 0;
    e->init(&s, nullptr, &request);
    if (request != 1) {
      std::fprintf(stderr, "vlxrender: shader %s asked for no instance initialisation; its instances are left out\n",
                   e->decl->name);
      e->ok = false;
    }
  }
  for (int i : scene.initOrder) {
    Instance& inst = scene.instances[i];
    ShaderEntry* e = entryFor(inst.decl);
    if (!e->ok) {
      std::fprintf(stderr, "vlxrender: shader instance \"%s\" (%s) is left out of the render\n", inst.name.c_str(),
                   inst.decl->name);
      continue;
    }
    miState s = makeState(scene, nullptr);
    s.shader = &inst.record;
    miBoolean unused = 0;
    e->init(&s, inst.block.data(), &unused);
    inst.initCalled = true;
    inst.main = e->main;
    inst.ok = inst.record.user_ptr != nullptr;
    if (!inst.ok)
      std::fprintf(stderr, "vlxrender: shader instance \"%s\" (%s): init failed (no instance data); "
                   "the render goes on without it\n", inst.name.c_str(), inst.decl->name);
  }
}

miBoolean Renderer::callMain(Scene& scene, int instance, void* result, miState& state) {
  Instance& inst = scene.instances[instance];
  if (!inst.main) return 0;
  state.shader = &inst.record;
  return inst.main(result, &state, inst.block.data());
}

void Renderer::render(Scene& scene, std::vector<float>& rgba, int threads,
                      const std::function<void(double)>& progress) {
  const int w = scene.width, h = scene.height;
  rgba.assign(static_cast<size_t>(w) * h * 4, 0.0f);
  int n = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;

  const Camera& cam = scene.camera;
  float f[3], r[3], u[3];
  for (int a = 0; a < 3; ++a) f[a] = cam.lookAt[a] - cam.position[a];
  auto normalize = [](float v[3]) {
    const float l = std::sqrt(dot3(v, v));
    v[0] /= l, v[1] /= l, v[2] /= l;
  };
  normalize(f);
  r[0] = f[1] * cam.up[2] - f[2] * cam.up[1];
  r[1] = f[2] * cam.up[0] - f[0] * cam.up[2];
  r[2] = f[0] * cam.up[1] - f[1] * cam.up[0];
  normalize(r);
  u[0] = r[1] * f[2] - r[2] * f[1];
  u[1] = r[2] * f[0] - r[0] * f[2];
  u[2] = r[0] * f[1] - r[1] * f[0];
  const float tanHalf = std::tan(cam.fov * 0.5f * 3.14159265f / 180.0f);
  const float aspect = static_cast<float>(w) / static_cast<float>(h);

  struct Box {
    float lo[3], hi[3];
  };
  std::vector<Box> boxes(scene.objects.size());
  for (size_t i = 0; i < scene.objects.size(); ++i) scene.objects[i].worldBox(boxes[i].lo, boxes[i].hi);

  constexpr int kTile = 16;
  const int tilesX = (w + kTile - 1) / kTile, tilesY = (h + kTile - 1) / kTile;
  const int tiles = tilesX * tilesY;
  std::atomic<int> next{0}, done{0};
  std::mutex progressLock;
  int reported = 0;

  auto worker = [&]() {
    miState state = makeStateLocked(scene);
    struct Seg {
      float t0, t1;
      int object;
    };
    std::vector<Seg> segs;
    segs.reserve(scene.objects.size());
    const int ss = scene.samples;
    for (int tile; (tile = next.fetch_add(1)) < tiles;) {
      const int tx = tile % tilesX, ty = tile / tilesX;
      for (int y = ty * kTile; y < std::min(h, (ty + 1) * kTile); ++y) {
        for (int x = tx * kTile; x < std::min(w, (tx + 1) * kTile); ++x) {
          float acc[4] = {0, 0, 0, 0};
          for (int sy = 0; sy < ss; ++sy) {
            for (int sx = 0; sx < ss; ++sx) {
              const float px = (2.0f * (x + (sx + 0.5f) / ss) / w - 1.0f) * tanHalf * aspect;
              const float py = (1.0f - 2.0f * (y + (sy + 0.5f) / ss) / h) * tanHalf;
              float d[3];
              for (int a = 0; a < 3; ++a) d[a] = f[a] + r[a] * px + u[a] * py;
              normalize(d);
              segs.clear();
              for (size_t o = 0; o < boxes.size(); ++o) {
                if (!scene.instances[scene.objects[o].volume].ok) continue;
                float t0 = 0.0f, t1 = 1e30f;
                for (int a = 0; a < 3; ++a) {
                  if (d[a] == 0.0f) {
                    if (cam.position[a] < boxes[o].lo[a] || cam.position[a] > boxes[o].hi[a]) t0 = 1e30f;
                    continue;
                  }
                  float ta = (boxes[o].lo[a] - cam.position[a]) / d[a];
                  float tb = (boxes[o].hi[a] - cam.position[a]) / d[a];
                  if (ta > tb) std::swap(ta, tb);
                  t0 = std::max(t0, ta);
                  t1 = std::min(t1, tb);
                }
                if (t0 < t1) segs.push_back({t0, t1, static_cast<int>(o)});
              }
              // Back to front: each volume changes the colour from behind it.
              std::sort(segs.begin(), segs.end(), [](const Seg& a, const Seg& b) { return a.t0 > b.t0; });
              miColor c = {scene.background[0], scene.background[1], scene.background[2], scene.background[3]};
              for (const Seg& s : segs) {
                const Object& obj = scene.objects[s.object];
                Instance& vol = scene.instances[obj.volume];
                state.type = scene.rayType;
                state.org = {cam.position[0] + d[0] * s.t0, cam.position[1] + d[1] * s.t0,
                             cam.position[2] + d[2] * s.t0};
                state.dir = {d[0], d[1], d[2]};
                state.dist = static_cast<double>(s.t1) - static_cast<double>(s.t0);
                state.point = state.org;
                state.pri = const_cast<Object*>(&obj);
                state.object = &obj;
                state.shader = &vol.record;
                vol.main(&c, &state, vol.block.data());
              }
              acc[0] += c.r, acc[1] += c.g, acc[2] += c.b, acc[3] += c.a;
            }
          }
          float* px = rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
          for (int k = 0; k < 4; ++k) px[k] = acc[k] / static_cast<float>(ss * ss);
        }
      }
      const int d = done.fetch_add(1) + 1;
      if (progress) {
        std::lock_guard<std::mutex> lock(progressLock);
        const int step = d * 20 / tiles;
        if (step > reported) {
          reported = step;
          progress(static_cast<double>(d) / tiles);
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < n; ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

miState Renderer::makeStateLocked(Scene& scene) {
  std::lock_guard<std::mutex> lock(contextLock_);
  return makeState(scene, nullptr);
}

void Renderer::exitShaders(Scene& scene) {
  for (auto it = scene.initOrder.rbegin(); it != scene.initOrder.rend(); ++it) {
    Instance& inst = scene.instances[*it];
    if (!inst.initCalled) continue;
    ShaderEntry* e = entryFor(inst.decl);
    miState s = makeState(scene, nullptr);
    s.shader = &inst.record;
    e->exit(&s, inst.block.data());
    inst.initCalled = false;
    inst.ok = false;
  }
  for (ShaderEntry& e : shaders_) {
    if (!e.ok) continue;
    miState s = makeState(scene, nullptr);
    miFunction shaderRecord{};
    s.shader = &shaderRecord;
    e.exit(&s, nullptr);
  }
  g_dbScene.store(nullptr, std::memory_order_release);
}

}  // namespace mray
