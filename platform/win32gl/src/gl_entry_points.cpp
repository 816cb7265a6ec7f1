// The OpenGL calls of the tree, forwarded to the library loaded by loadGL. Before it is
// loaded a call does nothing and returns 0, as a call made without a current context does.
#include "gl_library.h"
#include "win32gl/windows.h"

#define WIN32GL_FORWARD(ret, name, params, args)                                   \
  WIN32GL_API ret GLAPIENTRY name params {                                         \
    auto* const entry = win32gl::glLibrary().name.load(std::memory_order_acquire); \
    return entry ? entry args : ret();                                             \
  }
WIN32GL_GL_FUNCTIONS(WIN32GL_FORWARD)
#undef WIN32GL_FORWARD
