// The off-screen OpenGL library (OSMesa), loaded when the first rendering context is made
// rather than with the stand-in, so a process that opens no view never maps it (it brings a
// shader compiler of some tens of megabytes with it). Until it is loaded every OpenGL call
// does what a call without a current context does: nothing, returning 0.
#pragma once

#include <GL/osmesa.h>

#include <atomic>

#include "gl_functions.h"

namespace win32gl {

struct glLibrary_t {
  std::atomic<decltype(&OSMesaCreateContextExt)> createContextExt{nullptr};
  std::atomic<decltype(&OSMesaMakeCurrent)> makeCurrent{nullptr};
  std::atomic<decltype(&OSMesaDestroyContext)> destroyContext{nullptr};
#define WIN32GL_GL_POINTER(ret, name, params, args) std::atomic<ret(*) params> name{nullptr};
  WIN32GL_GL_FUNCTIONS(WIN32GL_GL_POINTER)
#undef WIN32GL_GL_POINTER
};

// The entry points; all null until loadGL succeeds.
glLibrary_t& glLibrary();

// Loads the library on the first call (the file the VLX_GL_LIBRARY environment variable names,
// otherwise the one the stand-in was built against) and resolves every entry point. On
// failure it prints one line saying why to the standard error, once, and returns false on
// this and every later call.
bool loadGL();

}  // namespace win32gl
