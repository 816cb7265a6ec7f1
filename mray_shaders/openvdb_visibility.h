// Included first in every source of the shader library. The library is built with hidden
// visibility, but OpenVDB's header templates carry function-local and static-member
// objects (tree type names, ...) that must be one object per process: hidden copies
// share their guard variables with the OpenVDB library's copies while keeping their own
// storage, so the library's copies would never be initialised (openvdb::initialize
// crashes). The OpenVDB headers are therefore declared with default visibility.
#pragma once
#pragma GCC visibility push(default)
#include <openvdb/openvdb.h>
#include <openvdb/io/Archive.h>
#include <openvdb/tools/Interpolation.h>
#pragma GCC visibility pop
