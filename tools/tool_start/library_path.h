// Where a library a tool loads is found: the library-path rule, one for vlxhost's plug-ins,
// vlxrender's shader library and vlxrender_makefog's fog library (library_folder.h finds the lib
// folder it names); and how a line names a library and says why it did not load.
#pragma once

#include <string>

namespace vlxtools {

// True when `name` is a name alone (it holds no "/"): a library of the lib folder.
bool isLibraryName(const std::string& name);

// The folder of `file`, absolute, with links resolved where it can be (else from the current
// folder), ending in "/": the folder a path written in that file is taken from.
std::string folderOfFile(const std::string& file);

// The file library `name` is loaded from. A name alone is the lib folder's (`libFolder`, as
// libraryFolder gives it): a file name ending in ".so" as it is, any other name as lib<NAME>.so.
// A path holding "/" is taken as it is when absolute, else from `relativeTo`, the folder of the
// scene that names it (as folderOfFile gives it), whatever the current folder; with none ("", a
// name on the command line) it is taken as given.
std::string libraryPath(const std::string& name, const std::string& libFolder, const std::string& relativeTo);

// True when `path` holds a NUL byte: no file is named so (the system would read the name cut at
// it, and load another file).
bool holdsNulByte(const std::string& path);

// A library's name or path as a line shows it: whole, by the rule of every line that names a file
// (dravcore::shownText: a NUL or other control byte as '?').
std::string shownLibraryPath(const std::string& path);

// Why library `path`, a `kind` ("plug-in", "shader library", "fog library"), did not load, as
// every tool's line says it: "cannot load <kind> <path>: <why>", the path shown once by
// shownLibraryPath (a reason the system gave, dlerror's, that opens with the path has it taken
// off) and the reason by the same rule.
std::string cannotLoadText(const char* kind, const std::string& path, const std::string& why);

// The same for a path that holds a NUL byte (holdsNulByte), the one wording of every tool:
// "cannot load <kind> <path>: no file is named so (a NUL byte in the name)".
std::string nulByteText(const char* kind, const std::string& path);

}  // namespace vlxtools
