// The shader library's frame: the renderer functions, reached through the renderer's
// module handle (miSetModuleHandle) and resolved by name on first use; the log channels
// bound to the renderer's log; the reading of shader parameters; the user-pointer slot
// and the failure lines every shader reports the same way.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "mray_shader.h"

#define VLX_SHADER_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlxmi {

// Forwarding entries to the renderer's functions. An entry whose function cannot be
// resolved reports it on stderr and returns 0 / null without calling anything.
miBoolean rtQuery(miInteger code, miState* state, miTag tag, void* result);
void* rtPhenEval(miState* state, void* param);
void* rtPhenCall(miState* state, void* param);
// The renderer's optional mi_param_source; 0 when the renderer has none (nothing is reported).
miBoolean rtParamSource(miState* state, const void* param, miParamSource* out);
void* rtDbAccess(miTag tag);
void rtDbUnpin(miTag tag);
miBoolean rtPointToObject(miState* state, miVector* out, const miVector* in);
miBoolean rtPointToWorld(miState* state, miVector* out, const miVector* in);
miBoolean rtInstanceLightlist(miInteger* count, miTag** lights, miState* state);
miBoolean rtSampleLight(miColor* color, miVector* dir, miScalar* dotNl, miState* state, miTag light,
                        miInteger* samples);
// The two point transforms for loops that call them at every sample: the renderer's
// functions when they are already resolved, else the forwarding entries above.
struct PointTransforms {
  PointTransforms();
  void toWorld(miState* state, miVector* out, const miVector* in) const {
    if (world) world(state, out, in);
    else rtPointToWorld(state, out, in);
  }
  void toObject(miState* state, miVector* out, const miVector* in) const {
    if (object) object(state, out, in);
    else rtPointToObject(state, out, in);
  }
  mi_point_to_world_t world;
  mi_point_to_object_t object;
};
void rtInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rtError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rtFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rtDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Log sinks handing a finished line to the renderer's log as plain text.
void mentalRayLogInfo(const char* line);
void mentalRayLogError(const char* line);
void mentalRayLogFatal(const char* line);
void mentalRayLogDebug(const char* line);
void installMentalRayLogSinks();

// A parameter's value: from the block, or through mi_phen_eval when it is bound.
template <typename T>
T evalParam(miState* state, const T* param) {
  if (miParameterBinding(state, param) != 0) {
    if (const void* v = rtPhenEval(state, const_cast<T*>(param))) return *static_cast<const T*>(v);
  }
  return *param;
}
// The same, through mi_phen_call (evaluated at the state's current point).
template <typename T>
T callParam(miState* state, const T* param) {
  if (miParameterBinding(state, param) != 0) {
    if (const void* v = rtPhenCall(state, const_cast<T*>(param))) return *static_cast<const T*>(v);
  }
  return *param;
}

// A string parameter (a tag word): tag 0 is the empty string; otherwise the renderer's
// characters are copied and the tag released.
dravcore::text_t getStringParameter(const miTag* param, miState* state);

// The instance's user-pointer slot (mi_query 51); null when the renderer refuses it.
void** userPointerSlot(miState* state);
// The instance data of another instance, given its record: the slot asked for with the
// state's shader record swapped for `function` (and put back). False when refused.
bool instanceDataOf(miState* state, const miFunction* function, void*& data);

// "[FATAL][<tag>]: Unable to get user pointer on init!| file=<source>; line=<line>"
void reportInitSlotMissing(const char* tag, const char* source, int line);
// The same with "on current shader instance!" (exit).
void reportExitSlotMissing(const char* tag, const char* source, int line);
// "[WARNING][<tag>]: Unable to get user pointer on current shader instance!" (main).
void reportMainSlotMissing(const char* tag);

}  // namespace vlxmi
