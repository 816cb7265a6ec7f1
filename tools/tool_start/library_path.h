// Where a library that a scene or a command line names is loaded from: one rule for vlxhost's
// plug-ins and vlxrender's shader library.
#pragma once

#include <string>

namespace vlxtools {

// True when `name` is a name alone (it holds no "/"): a library of the lib folder.
bool isLibraryName(const std::string& name);

// The file library `name` is loaded from. A name alone is the lib folder's (`libFolder`, as
// libraryFolder gives it): a file name ending in ".so" as it is, any other name as lib<NAME>.so.
// A path holding "/" is taken as it is when absolute, else from the folder of `sceneFile`
// (links resolved), whatever the current folder; with no scene file ("", a name on the command
// line) it is taken as given.
std::string libraryPath(const std::string& name, const std::string& libFolder, const std::string& sceneFile);

}  // namespace vlxtools
