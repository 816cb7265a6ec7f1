// OpenVDB's headers, declared with default visibility. The project compiles with hidden
// visibility; OpenVDB's header-defined statics (process-wide unique symbols such as a tree
// type's name, function-local objects of its templates) must keep the visibility the
// library was built with, or code here and code in the library use different copies (the
// guard variables are shared, the storage is not) and openvdb::initialize() crashes.
// Include OpenVDB only through this header (or between the same two pragmas).
#pragma once

#pragma GCC visibility push(default)
#include <openvdb/io/Archive.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#pragma GCC visibility pop
