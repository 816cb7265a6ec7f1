// The renderer stand-in's entry points: the renderer functions (mi_*) the shader library
// binds by name, the log they write to, the test hooks and the module handle.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mray_internal.h"
#include "mray_renderer.h"

namespace mray {

// ------------------------------------------------------------------ log and hooks

namespace {

// Guards g_log; every reader and writer of the log takes it, so lines from shaders on many render
// threads never interleave inside the vector.
std::mutex g_logLock;
std::vector<std::string> g_log;
// Each of these flags is read on its own and orders no other data, so relaxed loads and plain
// stores suffice.
std::atomic<bool> g_logEcho{true};
std::atomic<bool> g_refuseUserPointer{false};
std::atomic<bool> g_answerParamSource{true};
// Count of mi_db_access calls not yet matched by mi_db_unpin: each valid access adds one and each
// valid unpin takes one away.
std::atomic<int64_t> g_pinned{0};

// Formats outside the lock into a 4096-byte buffer, and vsnprintf cuts longer messages to 4095
// characters. The stored line and its stderr echo are both made under the lock, so the order of
// g_log matches what stderr shows.
void appendLog(const char* level, const char* format, va_list args) {
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  std::lock_guard<std::mutex> lock(g_logLock);
  g_log.emplace_back(buffer);
  if (g_logEcho.load(std::memory_order_relaxed)) std::fprintf(stderr, "%s %s\n", level, buffer);
}

}  // namespace

// initShaders publishes it with release and exitShaders clears it. The acquire loads in
// mi_db_access and mi_db_unpin therefore see a fully built scene, and null means no tag resolves.
std::atomic<const Scene*> g_dbScene{nullptr};

void setRefuseUserPointer(bool refuse) { g_refuseUserPointer = refuse; }
void setAnswerParamSource(bool answer) { g_answerParamSource = answer; }
// Returns a copy taken under the lock, so the caller can read it while shaders keep logging.
std::vector<std::string> logLines() {
  std::lock_guard<std::mutex> lock(g_logLock);
  return g_log;
}
void clearLog() {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_log.clear();
}
void setLogEcho(bool echo) { g_logEcho = echo; }
// Zero after balanced access and unpin pairs; a positive value counts pins still outstanding.
int64_t pinnedStrings() { return g_pinned.load(); }

}  // namespace mray

// ------------------------------------------------------------------ renderer functions

namespace {

using mray::dot3;
using mray::kLightTagBase;
using mray::ThreadContext;

// A null state gives a null object; callers then use the identity transform or skip the shadow
// volume.
const mray::Object* objectOf(const miState* state) {
  return state ? static_cast<const mray::Object*>(state->object) : nullptr;
}

// Writes a bound instance's result, converted to the parameter's type, into `out`.
void convertResult(const float in[4], mray::ParamType from, mray::ParamType to, float out[4]) {
  using P = mray::ParamType;
  // Scalar, Integer and Boolean results are spread to all four lanes, and the integer kinds are
  // first read from their int32 bits. For example, Integer 3 becomes {3,3,3,3}.
  float v[4] = {in[0], in[1], in[2], in[3]};
  if (from == P::Scalar || from == P::Integer || from == P::Boolean) {
    if (from != P::Scalar) {
      int32_t i;
      std::memcpy(&i, in, 4);
      v[0] = static_cast<float>(i);
    }
    v[1] = v[2] = v[3] = v[0];
  } else if (from == P::Vector) {
    // A vector gets w = 1, so a Color parameter bound to it reads as opaque.
    v[3] = 1.0f;
  }
  switch (to) {
    // A colour or vector becomes a scalar by averaging its first three lanes, so {0.3,0.6,0.9}
    // gives 0.6; other kinds pass lane 0.
    case P::Scalar: out[0] = (from == P::Vector || from == P::Color) ? (v[0] + v[1] + v[2]) / 3.0f : v[0]; break;
    case P::Integer:
    case P::Boolean: {
      // Truncates toward zero (2.7 gives 2) and stores the int32 bits in out[0].
      const int32_t i = static_cast<int32_t>(v[0]);
      std::memcpy(out, &i, 4);
      break;
    }
    // Every other target type receives all four converted lanes.
    default: std::memcpy(out, v, sizeof(v));
  }
}

// miParameterBinding yields the binding index plus one, or 0 for a literal word. On 0 or with no
// thread context, the parameter's own storage is returned. Otherwise the result lands in this
// thread's buffer for that binding, and it is overwritten by the next evaluation of the same
// binding on this thread.
void* evalBound(miState* state, void* param) {
  const miInteger b = miParameterBinding(state, param);
  if (b <= 0 || !state->renderer) return param;
  auto* ctx = static_cast<ThreadContext*>(state->renderer);
  mray::Scene& scene = *ctx->scene;
  // A binding index past the scene's bindings falls back to the literal parameter.
  if (static_cast<size_t>(b) > scene.bindings.size()) return param;
  const mray::Binding& binding = scene.bindings[b - 1];
  float* out = ctx->buffers[b - 1].data();
  mray::Instance& target = scene.instances[binding.target];
  float tmp[4] = {0, 0, 0, 0};
  // A target that is not ok leaves tmp at zero, so the parameter reads as zero of its type.
  if (target.ok && target.main) {
    // Swaps state->shader so that the target's main reaches its own record through mi_query, then
    // restores the caller's record.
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
  // Only miQ_FUNC_USERPTR is answered. It hands out the address of the calling record's user_ptr,
  // and initShaders reads that field after instance init to decide whether the instance is ok.
  if (code != miQ_FUNC_USERPTR || !state || !state->shader || !result) return 0;
  if (mray::g_refuseUserPointer.load(std::memory_order_relaxed)) return 0;
  *static_cast<void***>(result) = &state->shader->user_ptr;
  return 1;
}

// Both names evaluate a bound parameter the same way.
MI_EXPORT void* mi_phen_eval(miState* state, void* param) { return evalBound(state, param); }
MI_EXPORT void* mi_phen_call(miState* state, void* param) { return evalBound(state, param); }

// The instance that evalBound would call for `param`.
MI_EXPORT miBoolean mi_param_source(miState* state, const void* param, miParamSource* out) {
  // Repeats evalBound's lookup without running anything. main is null for a target whose init
  // failed, so the caller can tell that no value would come.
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
  // Tags are 1-based into scene->strings; tag 0 and tags past the end return null without pinning.
  // The pointer is the scene string's own buffer.
  if (!scene || tag == 0 || tag > scene->strings.size()) return nullptr;
  mray::g_pinned.fetch_add(1);
  return const_cast<char*>(scene->strings[tag - 1].c_str());
}

MI_EXPORT void mi_db_unpin(miTag tag) {
  const mray::Scene* scene = mray::g_dbScene.load(std::memory_order_acquire);
  // Applies the same validity test as mi_db_access, so an invalid tag never lowers the count.
  if (!scene || tag == 0 || tag > scene->strings.size()) return;
  mray::g_pinned.fetch_sub(1);
}

// Internal space is world space, so the point passes unchanged.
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
  // Undoes the placement, object = (world - translate) / scale, with a zero scale treated as 1.
  // For example, translate (1,0,0), scale 2 and world (3,2,0) give (1,1,0).
  const float s = o->scale != 0.0f ? 1.0f / o->scale : 1.0f;
  *out = {(in->x - o->translate[0]) * s, (in->y - o->translate[1]) * s, (in->z - o->translate[2]) * s};
  return 1;
}

MI_EXPORT miBoolean mi_instance_lightlist(miInteger* count, miTag** lights, miState* state) {
  auto* ctx = state ? static_cast<ThreadContext*>(state->renderer) : nullptr;
  // On success it hands out the scene's own tag array; with no context or no lights it reports
  // zero and null.
  if (!ctx || ctx->scene->lightTags.empty()) {
    *count = 0;
    *lights = nullptr;
    return 1;
  }
  *count = static_cast<miInteger>(ctx->scene->lightTags.size());
  *lights = ctx->scene->lightTags.data();
  return 1;
}

MI_EXPORT miBoolean mi_sample_light(miColor* color, miVector* dir, miScalar* dotNl, miState* state, miTag light,
                                    miInteger* samples) {
  auto* ctx = state ? static_cast<ThreadContext*>(state->renderer) : nullptr;
  // Gives one sample per light: a call with *samples already above 0 returns 0, so a loop that
  // runs while this returns true stops after one sample. Tags below kLightTagBase are not lights.
  if (!ctx || !samples || *samples > 0 || light < kLightTagBase) return 0;
  mray::Scene& scene = *ctx->scene;
  const size_t index = light - kLightTagBase;
  if (index >= scene.lights.size()) return 0;
  const mray::Light& l = scene.lights[index];
  const float p[3] = {state->point.x, state->point.y, state->point.z};
  float d[3];
  float reach = 1e30f;
  float falloff = 1.0f;
  // Directional light: d points toward the light, against its travel, with unlimited reach and no
  // falloff. A zero direction is rejected.
  if (l.directional) {
    d[0] = -l.direction[0], d[1] = -l.direction[1], d[2] = -l.direction[2];
    const float n = std::sqrt(dot3(d, d));
    if (!(n > 0.0f)) return 0;
    d[0] /= n, d[1] /= n, d[2] /= n;
  } else {
    // Point light: inverse-square falloff, so a light 2 units away gives a quarter of its colour,
    // and the distance caps the shadow ray. A light at the shaded point is rejected.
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
    // Slab exit: the nearest face of the world box ahead along d, capped at reach. A point outside
    // the box can give tExit <= 0, and then the volume shader is not called.
    float tExit = reach;
    for (int a = 0; a < 3; ++a) {
      if (d[a] > 0.0f) tExit = std::min(tExit, (hi[a] - p[a]) / d[a]);
      else if (d[a] < 0.0f) tExit = std::min(tExit, (lo[a] - p[a]) / d[a]);
    }
    if (vol.ok && vol.main && tExit > 0.0f) {
      // A copy of the state becomes a shadow ray of length tExit, and the volume shader changes c
      // in place.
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
  // The reported cosine is always 1.
  if (dotNl) *dotNl = 1.0f;
  // Marks the light as sampled, so the caller's next call returns 0.
  ++*samples;
  return 1;
}

// Each level only appends to the log; mi_fatal, like the others, returns to its caller.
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

void* moduleHandle() {
  // Resolved once, by thread-safe static initialisation. It finds the file holding mi_query and
  // reopens it with RTLD_NOLOAD, which yields a handle only if the module is already loaded and
  // never loads it anew; any failure yields null.
  static void* handle = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&mi_query), &info) || !info.dli_fname) return static_cast<void*>(nullptr);
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
  return handle;
}

}  // namespace mray
