// The shader library's frame: renderer calls by name, log channels, parameters, failure lines.
#include "mray_shaders/mi_frame.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core_system/logging.h"

namespace vlxmi {

namespace {

// Indexes both kNames and g_table: the names must stay in this order, one per entry, with kFnCount
// last as the size.
enum Fn {
  kQuery,
  kPhenEval,
  kPhenCall,
  kDbAccess,
  kDbUnpin,
  kPointToObject,
  kPointToWorld,
  kInstanceLightlist,
  kSampleLight,
  kInfo,
  kError,
  kFatal,
  kDebug,
  kFnCount
};

const char* const kNames[kFnCount] = {"mi_query",          "mi_phen_eval",
                                      "mi_phen_call",      "mi_db_access",
                                      "mi_db_unpin",       "mi_point_to_object",
                                      "mi_point_to_world", "mi_instance_lightlist",
                                      "mi_sample_light",   "mi_info",
                                      "mi_error",          "mi_fatal",
                                      "mi_debug"};

// The renderer's module and the resolution table. Entries are written by whichever thread
// first calls a function; all writers store the same address.
std::atomic<void*> g_module{nullptr};
// Zero-initialised as a namespace-scope static, so every entry starts unresolved.
std::atomic<void*> g_table[kFnCount];

void* resolve(Fn fn) {
  // Fast path: an address already stored by any thread; this acquire pairs with the release store
  // below.
  void* f = g_table[fn].load(std::memory_order_acquire);
  if (f) return f;
  void* module = g_module.load(std::memory_order_acquire);
  if (!module) {
    // A lookup with a null handle would search the whole process (and could find
    // forwarders of another library): nothing is looked up.
    std::fputs("DYNLOAD: dl_handle null\n", stderr);
    return nullptr;
  }
  // Clears any earlier error so that the dlerror below reports this lookup alone.
  dlerror();
  f = dlsym(module, kNames[fn]);
  if (!f) {
    const char* why = dlerror();
    std::fprintf(stderr, "dlsym failed on \"%s\" (handle: 0x%p, error: %d)%s%s\n", kNames[fn], module, 0,
                 why ? ": " : "", why ? why : "");
    // A failed lookup is not cached: the next call looks the name up again and reports again.
    return nullptr;
  }
  // Racing threads may both reach this store; they store the same address.
  g_table[fn].store(f, std::memory_order_release);
  return f;
}

// The optional stand-in extension mi_param_source: looked up once per module handle, and
// quietly (a renderer without it is no fault). State: 0 not looked up, 1 found, 2 absent.
std::atomic<void*> g_paramSource{nullptr};
std::atomic<int> g_paramSourceState{0};

mi_param_source_t paramSourceFn() {
  int st = g_paramSourceState.load(std::memory_order_acquire);
  if (st == 0) {
    void* module = g_module.load(std::memory_order_acquire);
    // Without a handle the state stays 0, so a later call, after the handle is set, looks again.
    if (!module) return nullptr;
    void* f = dlsym(module, "mi_param_source");
    // Relaxed is enough here: the release store of the state publishes this pointer to any thread
    // that reads state 1 with acquire.
    g_paramSource.store(f, std::memory_order_relaxed);
    st = f ? 1 : 2;
    g_paramSourceState.store(st, std::memory_order_release);
  }
  return st == 1 ? reinterpret_cast<mi_param_source_t>(g_paramSource.load(std::memory_order_relaxed)) : nullptr;
}

template <typename T>
T fn(Fn which) {
  return reinterpret_cast<T>(resolve(which));
}

void forwardLog(Fn which, const char* format, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof(buffer), format, args);  // cut to 1023 characters, always terminated
  // The text is passed as a %s argument, so percent signs in it are not read as format directives
  // by the renderer's logger.
  if (auto f = fn<mi_log_t>(which)) f("%s", buffer);
}

}  // namespace

miBoolean rtQuery(miInteger code, miState* state, miTag tag, void* result) {
  // This wrapper and the others below return 0 or null when the renderer function cannot be
  // resolved.
  auto f = fn<mi_query_t>(kQuery);
  return f ? f(code, state, tag, result) : 0;
}
void* rtPhenEval(miState* state, void* param) {
  auto f = fn<mi_phen_eval_t>(kPhenEval);
  return f ? f(state, param) : nullptr;
}
void* rtPhenCall(miState* state, void* param) {
  auto f = fn<mi_phen_call_t>(kPhenCall);
  return f ? f(state, param) : nullptr;
}
miBoolean rtParamSource(miState* state, const void* param, miParamSource* out) {
  auto f = paramSourceFn();
  return f ? f(state, param, out) : 0;
}
void* rtDbAccess(miTag tag) {
  auto f = fn<mi_db_access_t>(kDbAccess);
  return f ? f(tag) : nullptr;
}
void rtDbUnpin(miTag tag) {
  if (auto f = fn<mi_db_unpin_t>(kDbUnpin)) f(tag);
}
miBoolean rtPointToObject(miState* state, miVector* out, const miVector* in) {
  auto f = fn<mi_point_to_object_t>(kPointToObject);
  if (f) return f(state, out, in);
  *out = *in;
  return 0;
}
miBoolean rtPointToWorld(miState* state, miVector* out, const miVector* in) {
  auto f = fn<mi_point_to_world_t>(kPointToWorld);
  if (f) return f(state, out, in);
  *out = *in;
  return 0;
}
miBoolean rtInstanceLightlist(miInteger* count, miTag** lights, miState* state) {
  auto f = fn<mi_instance_lightlist_t>(kInstanceLightlist);
  if (f) return f(count, lights, state);
  *count = 0;
  *lights = nullptr;
  return 0;
}
miBoolean rtSampleLight(miColor* color, miVector* dir, miScalar* dotNl, miState* state, miTag light,
                        miInteger* samples) {
  auto f = fn<mi_sample_light_t>(kSampleLight);
  return f ? f(color, dir, dotNl, state, light, samples) : 0;
}

// Reads only addresses already in the table, without resolving: a member is null until some call
// has resolved that function, and again after miSetModuleHandle clears the table.
PointTransforms::PointTransforms()
    : world(reinterpret_cast<mi_point_to_world_t>(g_table[kPointToWorld].load(std::memory_order_acquire))),
      object(reinterpret_cast<mi_point_to_object_t>(g_table[kPointToObject].load(std::memory_order_acquire))) {}

void rtInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forwardLog(kInfo, format, args);
  va_end(args);
}
void rtError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forwardLog(kError, format, args);
  va_end(args);
}
void rtFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forwardLog(kFatal, format, args);
  va_end(args);
}
void rtDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forwardLog(kDebug, format, args);
  va_end(args);
}

// Each line is passed through %s so that it is not formatted a second time.
void mentalRayLogInfo(const char* line) { rtInfo("%s", line); }
void mentalRayLogError(const char* line) { rtError("%s", line); }
void mentalRayLogFatal(const char* line) { rtFatal("%s", line); }
void mentalRayLogDebug(const char* line) { rtDebug("%s", line); }

void installMentalRayLogSinks() {
  dravcore::setLogPrefix("[VLX]:");
  dravcore::logChannelInfo2().sink = &mentalRayLogInfo;  // logInfo
  // Warnings and both info channels all go to the renderer's info log.
  dravcore::logChannelWarning().sink = &mentalRayLogInfo;
  dravcore::logChannelError().sink = &mentalRayLogError;
  dravcore::logChannelFatal().sink = &mentalRayLogFatal;
  dravcore::logChannelInfo().sink = &mentalRayLogInfo;
  dravcore::logChannelDebug().sink = &mentalRayLogDebug;
}

namespace {
// A static object: its constructor installs the sinks when the library's static objects are
// constructed.
struct SinkInstaller {
  SinkInstaller() { installMentalRayLogSinks(); }
} g_sinkInstaller;
}  // namespace

dravcore::text_t getStringParameter(const miTag* param, miState* state) {
  dravcore::text_t out;
  out.makeEmpty();
  const miTag tag = evalParam(state, param);
  // Tag 0 means no string is bound, and the result is empty.
  if (tag == 0) return out;
  if (const char* chars = static_cast<const char*>(rtDbAccess(tag))) {
    // A failed copy leaves an empty string; the unpin below still runs for the pinned tag.
    if (!out.assign(chars)) out.makeEmpty();
    rtDbUnpin(tag);
  }
  return out;
}

void** userPointerSlot(miState* state) {
  void** slot = nullptr;
  // Asks the renderer for the user-pointer slot of the shader in state->shader; a failed query, or
  // no query function, gives null.
  if (!rtQuery(miQ_FUNC_USERPTR, state, 0, &slot)) return nullptr;
  return slot;
}

bool instanceDataOf(miState* state, const miFunction* function, void*& data) {
  miFunction* const saved = state->shader;
  // Points state at the other instance only for the query and restores it before any return, so
  // the caller's state is unchanged.
  state->shader = const_cast<miFunction*>(function);
  void** slot = userPointerSlot(state);
  state->shader = saved;
  if (!slot) return false;
  // data may be null: the slot exists but its instance stored nothing in it.
  data = *slot;
  return true;
}

namespace {
void reportFatal(const char* tag, const char* what, const char* source, int line) {
  dravcore::text_t text;
  text.assign("[FATAL][");
  // Builds, for example, "[FATAL][tag]: what| file=source; line=N".
  text.append(tag).append("]: ").append(what).append("| file=").append(source).append("; line=");
  char number[16];
  // Sixteen bytes hold any int in decimal with its sign and terminator.
  std::snprintf(number, sizeof(number), "%d", line);
  text.append(number);
  dravcore::logFatal(text);
}
}  // namespace

void reportInitSlotMissing(const char* tag, const char* source, int line) {
  reportFatal(tag, "Unable to get user pointer on init!", source, line);
}
void reportExitSlotMissing(const char* tag, const char* source, int line) {
  reportFatal(tag, "Unable to get user pointer on current shader instance!", source, line);
}
// A missing slot in main is only a warning, while init and exit log it as fatal.
void reportMainSlotMissing(const char* tag) {
  dravcore::text_t text;
  text.assign("[WARNING][");
  text.append(tag).append("]: Unable to get user pointer on current shader instance!");
  dravcore::logWarning(text);
}

}  // namespace vlxmi

// ------------------------------------------------------------------ exports

VLX_SHADER_EXPORT void miSetModuleHandle(void* handle) {
  using namespace vlxmi;
  // A new handle invalidates every resolved address: the table and the mi_param_source state are
  // cleared, so the next calls resolve against this module.
  g_module.store(handle, std::memory_order_release);
  for (auto& entry : g_table) entry.store(nullptr, std::memory_order_release);
  g_paramSourceState.store(0, std::memory_order_release);
}

// One version function for every shader.
extern "C" int vlxShaderVersion(void) { return 1; }
// Every exported version symbol is an alias of vlxShaderVersion, so all of them report 1 together.
VLX_SHADER_EXPORT int VLX_VolumeShader_mi_version(void) __attribute__((alias("vlxShaderVersion")));
VLX_SHADER_EXPORT int VLX_ReadFieldScalar_mi_version(void) __attribute__((alias("vlxShaderVersion")));
VLX_SHADER_EXPORT int VLX_ReadFieldVector3_mi_version(void) __attribute__((alias("vlxShaderVersion")));
VLX_SHADER_EXPORT int VLX_ReadVDBGridScalar_mi_version(void) __attribute__((alias("vlxShaderVersion")));
VLX_SHADER_EXPORT int VLX_ReadVDBGridVector3_mi_version(void) __attribute__((alias("vlxShaderVersion")));
VLX_SHADER_EXPORT int VLX_Blackbody_mi_version(void) __attribute__((alias("vlxShaderVersion")));
VLX_SHADER_EXPORT int VLX_PackedVolumeShader_mi_version(void) __attribute__((alias("vlxShaderVersion")));
