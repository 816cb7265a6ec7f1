// Each shipped library exports exactly the names its host or renderer looks up: the list in
// its linker version script, and nothing else (no test hook, no standard-library, OpenVDB or
// TBB template instance a host carrying its own copies could bind to).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/common/run_command.h"

namespace {

// The names listed under "global:" in a version script.
std::set<std::string> globalNames(const std::string& mapPath) {
  std::ifstream in(mapPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t from = all.find("global:"), to = all.find("local:");
  std::set<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  std::istringstream list(all.substr(from + 7, to - from - 7));
  for (std::string name; std::getline(list, name, ';');) {
    name.erase(0, name.find_first_not_of(" \n"));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// The defined dynamic symbols of a shared library, as `nm -D --defined-only` lists them.
std::set<std::string> definedDynamicSymbols(const std::string& libraryPath) {
  std::string listing;
  EXPECT_EQ(vlxtest::runCommand("nm -D --defined-only " + libraryPath, listing), 0) << listing;
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line.substr(line.rfind(' ') + 1));
  return names;
}

TEST(LibraryExports, EachLibraryExportsExactlyTheNamesItsHostLooksUp) {
  const struct {
    const char* library;
    const char* map;
    // What every listed name must look like: the entry points a host finds by name.
    const char* shape;
  } libraries[] = {
      {"libSoftimageVortalis.so", "nodes/exports.map", "XSI(Load|Unload)Plugin|VLX_[A-Za-z0-9]+_[A-Z][a-z]+"},
      {"libvlx_openvdb_io.so", "vdb_io/exports.map", "XSI(Load|Unload)Plugin|VLX_[A-Za-z0-9]+_[A-Z][a-z]+"},
      {"libMRayVortalis.so", "mray_shaders/exports.map",
       "miSetModuleHandle|VLX_[A-Za-z0-9]+_mi(_init|_exit|_version)?"},
  };
  for (const auto& l : libraries) {
    SCOPED_TRACE(l.library);
    const std::set<std::string> expected = globalNames(std::string(VLX_SOURCE_DIR) + "/" + l.map);
    ASSERT_FALSE(expected.empty());
    const std::regex shape(l.shape);
    for (const std::string& name : expected) EXPECT_TRUE(std::regex_match(name, shape)) << name;
    const std::set<std::string> exported = definedDynamicSymbols(std::string(VLX_BINARY_DIR) + "/lib/" + l.library);
    for (const std::string& name : exported) EXPECT_TRUE(expected.count(name)) << "exported but not listed: " << name;
    for (const std::string& name : expected) EXPECT_TRUE(exported.count(name)) << "listed but not exported: " << name;
  }
}

}  // namespace
