// Shader interface of the renderer stand-in: the value types, the render state and the
// shader record that shaders see, the parameter-block layout with its bindings, and the
// renderer functions that shader libraries look up by name in the renderer's module.
//
// Parameter blocks are rows of 32-bit words in declaration order, without padding:
// scalar, integer, boolean and tag (strings) take one word, a vector three floats and a
// colour four floats (r, g, b, a). Beside the block the renderer keeps one binding word
// per parameter word: 0 (or -2) means the value is in the block; any other value means
// the parameter is bound to another shader instance and is read through mi_phen_eval or
// mi_phen_call. The binding words are consulted only when the record's params_bound is 1.
//
// A bound parameter reads the bound instance's result converted to the parameter's type:
// a scalar result gives a colour (v, v, v, v) and a vector (v, v, v); a vector (x, y, z)
// gives a colour (x, y, z, 1) and a scalar (x + y + z) / 3; a colour gives a vector
// (r, g, b) and a scalar (r + g + b) / 3. An instance whose init gave no instance data
// is not called; its parameters read 0.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef float miScalar;
typedef int32_t miInteger;
typedef int32_t miBoolean;
typedef uint32_t miTag;

struct miVector {
  float x, y, z;
};
struct miColor {
  float r, g, b, a;
};

// Ray types the volume shaders distinguish.
enum : miInteger {
  miRAY_EYE = 0,
  miRAY_SHADOW = 5,
  miRAY_VOLUME_SCALED = 20,  // gathered light is scaled by the shader's volume scale
};

// mi_query code of the instance's user-pointer slot.
enum : miInteger { miQ_FUNC_USERPTR = 51 };

// The record of a running shader instance.
struct miFunction {
  miInteger params_bound;     // 1 when the binding words below are to be consulted
  miInteger param_words;      // words in the parameter block
  void* user_ptr;             // the instance's user-pointer slot (mi_query 51)
  const void* params;         // start of the parameter block
  const miInteger* bindings;  // one binding word per parameter word (null: none bound)
  void* renderer;             // renderer-private
};

// The render state of one thread. Shaders may change point and pri and must restore them.
struct miState {
  miVector point;      // current point, internal space
  miInteger type;      // ray type
  miVector org;        // ray origin, internal space
  miVector dir;        // ray direction
  double dist;         // ray length
  void* pri;           // primitive being shaded (opaque)
  miFunction* shader;  // record of the running shader
  void* renderer;      // renderer-private (per thread)
  const void* object;  // renderer-private: the object being shaded
};

// The binding word of the parameter at `param`, or 0 when it is read from the block.
inline miInteger miParameterBinding(const miState* state, const void* param) {
  const miFunction* f = state ? state->shader : nullptr;
  if (!f || f->params_bound != 1 || !f->bindings || !f->params) return 0;
  const ptrdiff_t offset = static_cast<const char*>(param) - static_cast<const char*>(f->params);
  if (offset < 0 || offset % 4 != 0 || offset / 4 >= f->param_words) return 0;
  const miInteger word = f->bindings[offset / 4];
  return (word == -2) ? 0 : word;
}

// Shader entry points, per shader X of a library: X (main), X_init, X_exit, X_version.
typedef miBoolean (*miShaderMain)(void* result, miState* state, void* params);
typedef void (*miShaderInit)(miState* state, void* params, miBoolean* instanceInitRequest);
typedef void (*miShaderExit)(miState* state, void* params);
typedef int (*miShaderVersion)(void);
typedef void (*miSetModuleHandleFn)(void* handle);

// Renderer functions (exported by the renderer's module).
typedef miBoolean (*mi_query_t)(miInteger code, miState* state, miTag tag, void* result, ...);
typedef void* (*mi_phen_eval_t)(miState* state, void* param);
typedef void* (*mi_phen_call_t)(miState* state, void* param);
typedef void* (*mi_db_access_t)(miTag tag);
typedef void (*mi_db_unpin_t)(miTag tag);
typedef miBoolean (*mi_point_to_object_t)(miState* state, miVector* out, const miVector* in);
typedef miBoolean (*mi_point_to_world_t)(miState* state, miVector* out, const miVector* in);
typedef miBoolean (*mi_instance_lightlist_t)(miInteger* count, miTag** lights, miState* state);
typedef miBoolean (*mi_sample_light_t)(miColor* color, miVector* dir, miScalar* dotNl, miState* state, miTag light,
                                       miInteger* samples);
typedef void (*mi_log_t)(const char* format, ...);

// Stand-in extension, looked up by name like the functions above; shader libraries must
// not rely on it (a renderer without it simply has no such symbol). mi_param_source tells
// which instance a bound parameter of the running shader reads, so that a library can
// sample its own shaders directly: 1 with `out` set when the parameter is bound, 0 when it
// is read from the block (or the state has no renderer context). `main` is null when the
// renderer does not call the instance (no instance data); the parameter then reads 0.
struct miParamSource {
  const miFunction* function;  // the bound instance's record
  miShaderMain main;           // the entry point the renderer calls for it, or null
};
typedef miBoolean (*mi_param_source_t)(miState* state, const void* param, miParamSource* out);

}  // extern "C"
