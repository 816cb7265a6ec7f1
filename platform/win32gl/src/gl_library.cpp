// The off-screen OpenGL library, loaded with the first rendering context, and its calls.
#include "gl_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace win32gl {

namespace {

glLibrary_t gLibrary;  // constant-initialized: usable before and during static construction

template <typename F>
bool resolve(void* library, const char* name, std::atomic<F>& entry, const char* file) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    std::fprintf(stderr, "win32gl: cannot use the OpenGL library %s: it has no %s\n", file, name);
    return false;
  }
  entry.store(reinterpret_cast<F>(symbol), std::memory_order_release);
  return true;
}

bool open() {
  const char* setting = std::getenv("VLX_GL_LIBRARY");
  const char* file = setting && *setting ? setting : WIN32GL_GL_LIBRARY;
  // Local: its symbols (and those of the compiler it maps) stay out of the process's scope.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    std::fprintf(stderr, "win32gl: cannot load the OpenGL library: %s\n", why ? why : file);
    return false;
  }
  glLibrary_t& gl = glLibrary();
  // Every OpenGL entry first, the context calls last: no context can be made before the
  // calls drawing into it are resolved.
  bool ok = true;
#define WIN32GL_RESOLVE(ret, name, params, args) ok = ok && resolve(library, #name, gl.name, file);
  WIN32GL_GL_FUNCTIONS(WIN32GL_RESOLVE)
#undef WIN32GL_RESOLVE
  ok = ok && resolve(library, "OSMesaMakeCurrent", gl.makeCurrent, file) &&
       resolve(library, "OSMesaDestroyContext", gl.destroyContext, file) &&
       resolve(library, "OSMesaCreateContextExt", gl.createContextExt, file);
  // The library stays loaded for the life of the process, whatever the outcome: resolved
  // entries may be in use on other threads.
  return ok;
}

}  // namespace

glLibrary_t& glLibrary() { return gLibrary; }

bool loadGL() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = open(); });
  return loaded;
}

}  // namespace win32gl
