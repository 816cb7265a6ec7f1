// The OpenGL calls the tree makes, as one table: return type, name, parameters, arguments.
// The stand-in defines each of them (gl_entry_points.cpp) and resolves each in the OpenGL
// library when it loads it (gl_library.cpp); a call the table lacks fails to link.
#pragma once

#include <GL/gl.h>

// Each X entry is expanded three ways: into an atomic pointer field of glLibrary_t typed ret(*)
// params, into an exported function that calls that pointer with args, and into a dlsym lookup of
// the stringized name. Lookups run in table order and stop at the first missing symbol, which
// fails the whole load. So params and args must name the same parameters in the same order, and
// the name must be the library's exact export. For example, X(void, glClear, (GLbitfield mask),
// (mask)) gives a glClear forwarder calling entry(mask); a GLboolean or GLint entry returns ret(),
// that is 0, while unresolved.
#define WIN32GL_GL_FUNCTIONS(X)                                                                                     \
  X(void, glBegin, (GLenum mode), (mode))                                                                           \
  X(void, glBitmap,                                                                                                 \
    (GLsizei width, GLsizei height, GLfloat xorig, GLfloat yorig, GLfloat xmove, GLfloat ymove,                     \
     const GLubyte* bitmap),                                                                                        \
    (width, height, xorig, yorig, xmove, ymove, bitmap))                                                            \
  X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))                                        \
  X(void, glClear, (GLbitfield mask), (mask))                                                                       \
  X(void, glClearColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha), (red, green, blue, alpha))   \
  X(void, glClearDepth, (GLclampd depth), (depth))                                                                  \
  X(void, glClearStencil, (GLint s), (s))                                                                           \
  X(void, glColor3f, (GLfloat red, GLfloat green, GLfloat blue), (red, green, blue))                                \
  X(void, glColorPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr), (size, type, stride, ptr))  \
  X(void, glDisable, (GLenum cap), (cap))                                                                           \
  X(void, glDisableClientState, (GLenum cap), (cap))                                                                \
  X(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))                            \
  X(void, glDrawPixels, (GLsizei width, GLsizei height, GLenum format, GLenum type, const GLvoid* pixels),          \
    (width, height, format, type, pixels))                                                                          \
  X(void, glEnable, (GLenum cap), (cap))                                                                            \
  X(void, glEnableClientState, (GLenum cap), (cap))                                                                 \
  X(void, glEnd, (void), ())                                                                                        \
  X(void, glFeedbackBuffer, (GLsizei size, GLenum type, GLfloat * buffer), (size, type, buffer))                    \
  X(void, glFinish, (void), ())                                                                                     \
  X(void, glFrustum,                                                                                                \
    (GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble near_val, GLdouble far_val),            \
    (left, right, bottom, top, near_val, far_val))                                                                  \
  X(void, glGetDoublev, (GLenum pname, GLdouble * params), (pname, params))                                         \
  X(void, glHint, (GLenum target, GLenum mode), (target, mode))                                                     \
  X(GLboolean, glIsEnabled, (GLenum cap), (cap))                                                                    \
  X(void, glLineWidth, (GLfloat width), (width))                                                                    \
  X(void, glLoadIdentity, (void), ())                                                                               \
  X(void, glMatrixMode, (GLenum mode), (mode))                                                                      \
  X(void, glMultMatrixf, (const GLfloat* m), (m))                                                                   \
  X(void, glNormalPointer, (GLenum type, GLsizei stride, const GLvoid* ptr), (type, stride, ptr))                   \
  X(void, glOrtho,                                                                                                  \
    (GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble near_val, GLdouble far_val),            \
    (left, right, bottom, top, near_val, far_val))                                                                  \
  X(void, glPixelStorei, (GLenum pname, GLint param), (pname, param))                                               \
  X(void, glPolygonOffset, (GLfloat factor, GLfloat units), (factor, units))                                        \
  X(void, glRasterPos3f, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))                                              \
  X(void, glReadPixels,                                                                                             \
    (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, GLvoid * pixels),                 \
    (x, y, width, height, format, type, pixels))                                                                    \
  X(GLint, glRenderMode, (GLenum mode), (mode))                                                                     \
  X(void, glShadeModel, (GLenum mode), (mode))                                                                      \
  X(void, glTranslatef, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))                                               \
  X(void, glVertex3f, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))                                                 \
  X(void, glVertexPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr), (size, type, stride, ptr)) \
  X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))
