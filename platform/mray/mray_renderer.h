// The renderer stand-in: scenes of boxes carrying volume shaders, shader instances with
// parameter blocks and bindings, point and directional lights and a pinhole camera;
// a shader library loaded by name and driven through its init, main and exit entry
// points from many threads at once; and the renderer functions the library resolves by
// name in this module (mi_query, mi_phen_eval, ...).
//
// Spaces: internal space is world space. An object's space is its world placement
// undone: object = (world - translate) / scale.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mray_shader.h"

#define MRAY_API __attribute__((visibility("default")))

namespace mray {

enum class ParamType { Scalar, Integer, Boolean, String, Vector, Color };

MRAY_API int paramWords(ParamType type);

struct ParamDecl {
  const char* name;
  ParamType type;
  float defaults[4];  // value when the scene gives none (numbers only)
};

// The renderer's declaration of one shader of the library.
struct ShaderDecl {
  const char* name;    // the name scenes use
  const char* symbol;  // entry-point prefix in the library
  ParamType result;
  bool volume;  // a volume shader (changes a colour in place; placed on objects)
  std::vector<ParamDecl> params;
};

MRAY_API const ShaderDecl* findShaderDecl(const std::string& name);
MRAY_API const std::vector<ShaderDecl>& shaderDecls();

// One binding of a parameter to another instance.
struct Binding {
  int target;      // instance index
  ParamType type;  // type of the bound parameter
};

struct Instance {
  std::string name;
  const ShaderDecl* decl = nullptr;
  std::vector<uint32_t> block;      // parameter words
  std::vector<miInteger> bindings;  // per word: binding index + 1, or 0
  miFunction record{};
  miShaderMain main = nullptr;
  bool initCalled = false;
  bool ok = false;  // init gave instance data; main may be called
};

struct Light {
  bool directional = false;
  float position[3] = {0, 0, 0};
  float direction[3] = {0, -1, 0};  // direction the light travels (directional)
  float color[3] = {1, 1, 1};
};

struct Object {
  std::string name;
  float boxMin[3] = {-1, -1, -1};
  float boxMax[3] = {1, 1, 1};  // object space
  float translate[3] = {0, 0, 0};
  float scale = 1.0f;
  int volume = -1;  // instance index of its volume shader
  // World box.
  void worldBox(float lo[3], float hi[3]) const;
};

struct Camera {
  float position[3] = {0, 0, 5};
  float lookAt[3] = {0, 0, 0};
  float up[3] = {0, 1, 0};
  float fov = 45.0f;  // vertical, degrees
};

struct Scene {
  std::string source;  // file the scene came from (for messages)
  int width = 320, height = 240;
  int samples = 1;  // per pixel and axis (samples^2 rays per pixel)
  int threads = 0;  // 0: all hardware threads
  miInteger rayType = miRAY_EYE;
  float background[4] = {0, 0, 0, 0};
  // As the scene names it: a name alone, or a path (vlxrender resolves it by the tools' rule,
  // tools/tool_start/library_path.h).
  std::string library = "libMRayVortalis.so";
  Camera camera;
  std::vector<Instance> instances;
  std::vector<Binding> bindings;
  std::vector<Object> objects;
  std::vector<Light> lights;
  std::vector<miTag> lightTags;
  std::vector<std::string> strings;  // tag t (>= 1) is strings[t - 1]
  std::vector<int> initOrder;        // instances, bound ones before those that bind them
};

// Reads a scene; on a mistake the result is false and `error` names the place.
MRAY_API bool loadScene(const std::string& path, Scene& scene, std::string& error);
MRAY_API bool parseScene(const std::string& text, const std::string& source, Scene& scene, std::string& error);

class MRAY_API Renderer {
 public:
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // dlopen()s the library at `path`, as it is, and hands it this module's handle. False with a
  // message on failure.
  bool loadLibrary(const std::string& path, std::string& error);
  void* library() const { return lib_; }
  void* entry(const std::string& symbol) const;

  // Calls init once per shader and once per instance (bound instances first). Failures
  // are reported on stderr; the instances concerned are left out of the render.
  void initShaders(Scene& scene);
  // Renders into rgba (width * height * 4 floats, top row first) on `threads` threads
  // (0: all). The callback, when given, gets the fraction done (from any thread, serialised).
  // When the system refuses a thread, the threads started render the whole picture, after one
  // line on stderr. Returns the threads that rendered.
  int render(Scene& scene, std::vector<float>& rgba, int threads,
             const std::function<void(double)>& progress = nullptr);
  // Exit once per instance whose init ran (in reverse order), then once per shader.
  void exitShaders(Scene& scene);

  // Runs one instance's main with a state of this renderer (tests).
  miBoolean callMain(Scene& scene, int instance, void* result, miState& state);
  // A state ready for main calls on this scene from the calling thread (tests).
  miState makeState(Scene& scene, const Object* object);

 private:
  struct ShaderEntry {
    const ShaderDecl* decl;
    miShaderMain main;
    miShaderInit init;
    miShaderExit exit;
    bool ok;
  };
  ShaderEntry* entryFor(const ShaderDecl* decl);
  miState makeStateLocked(Scene& scene);
  void* lib_ = nullptr;
  std::mutex contextLock_;
  std::vector<ShaderEntry> shaders_;
  std::vector<void*> contexts_;
};

// Test hooks and log access.
MRAY_API void setRefuseUserPointer(bool refuse);
// Whether mi_param_source answers (default on); off, libraries read bound parameters only
// through mi_phen_eval / mi_phen_call.
MRAY_API void setAnswerParamSource(bool answer);
MRAY_API std::vector<std::string> logLines();
MRAY_API void clearLog();
MRAY_API void setLogEcho(bool echo);  // copy log lines to stderr (default on)
MRAY_API void* moduleHandle();        // this module, as handed to the library
MRAY_API int64_t pinnedStrings();     // mi_db_access pins not yet released

}  // namespace mray
