// Each shipped library exports exactly the names its host or renderer looks up, and nothing else
// (no test hook, no standard-library, OpenVDB or TBB template instance a host carrying its own
// copies could bind to). The names looked up are listed here, item by item, as the host stand-in
// and the renderer stand-in resolve them, never read from the libraries' export lists.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run_command.h"
#include "xsi/host_runtime.h"

namespace {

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

// An item a plug-in registers (node, display or command) or a shader, and the callbacks of it
// the host or renderer resolves by name that it has ("Init Evaluate Term"; <item>_<callback>).
struct item_t {
  const char* name;
  const char* callbacks;
};

// The host resolves a node's Init, Evaluate and Term, a display's Init, Notify and Term, a
// command's Init and Execute; each plug-in's XSILoadPlugin and XSIUnloadPlugin.
const item_t kMainPlugin[] = {
    {"VLX_Field", "Init Evaluate Term"},
    {"VLX_GetFieldData", "Evaluate Term"},
    {"VLX_GetFieldDataAtPos", "Evaluate"},
    {"VLX_ResizeField", "Init Evaluate Term"},
    {"VLX_NoiseScalar", "Init Evaluate Term"},
    {"VLX_NoiseVector", "Init Evaluate Term"},
    {"VLX_FieldUtility", "Init Evaluate Term"},
    {"VLX_AdvectField", "Init Evaluate Term"},
    {"VLX_SwapBuffers", "Evaluate"},
    {"VLX_MatchTopology", "Evaluate"},
    {"VLX_StampParticlesScalar", "Init Evaluate Term"},
    {"VLX_StampParticlesVector", "Init Evaluate Term"},
    {"VLX_StampSDFScalar", "Init Evaluate Term"},
    {"VLX_StampSDFVector", "Init Evaluate Term"},
    {"VLX_GeometryToSDF", "Init Evaluate Term"},
    {"VLX_PrimShapeSDF", "Init Evaluate Term"},
    {"VLX_FieldAnalysis", "Init Evaluate Term"},
    {"VLX_VorticityCascade", "Init Evaluate Term"},
    {"VLX_ScatterParticles", "Evaluate Term"},
    {"VLX_FieldMath", "Init Evaluate Term"},
    {"VLX_Lighter", "Init Evaluate Term"},
    {"VLX_Medium", "Init Evaluate Term"},
    {"VLX_SolveMultipleScattering", "Init Evaluate Term"},
    {"VLX_PackMediumGraph", "Evaluate"},
    {"VLX_GeneralFluidSimulator", "Init Evaluate Term"},
    {"VLX_DisplayScalarSlice", "Init Evaluate Term"},
    {"VLX_DisplayVectorSlice", "Init Evaluate Term"},
    {"VLX_DisplaySDF", "Init Evaluate Term"},
    {"VLX_Preview", "Init Evaluate Term"},
    {"VLX_PreviewWindow", "Init Notify Term"},
    {"VLX_openwin", "Init Execute"},
    {"VLX_printinfo", ""},
    {"VLX_GetPluginFullpath", "Init Execute"},
};
const item_t kIoPlugin[] = {
    {"VLX_FieldIO", "Init Evaluate Term"},
    {"VLX_PackedVDBIO", "Init Evaluate Term"},
};
// The renderer resolves a shader's four entries (<shader>_mi, _mi_init, _mi_exit, _mi_version)
// and the library's miSetModuleHandle.
const item_t kShaders[] = {
    {"VLX_Blackbody", "mi mi_init mi_exit mi_version"},
    {"VLX_PackedVolumeShader", "mi mi_init mi_exit mi_version"},
    {"VLX_ReadFieldScalar", "mi mi_init mi_exit mi_version"},
    {"VLX_ReadFieldVector3", "mi mi_init mi_exit mi_version"},
    {"VLX_ReadVDBGridScalar", "mi mi_init mi_exit mi_version"},
    {"VLX_ReadVDBGridVector3", "mi mi_init mi_exit mi_version"},
    {"VLX_VolumeShader", "mi mi_init mi_exit mi_version"},
};

std::set<std::string> lookedUp(const std::vector<item_t>& items, const std::vector<std::string>& entries) {
  std::set<std::string> names(entries.begin(), entries.end());
  for (const item_t& item : items) {
    std::istringstream callbacks(item.callbacks);
    for (std::string callback; callbacks >> callback;) names.insert(std::string(item.name) + "_" + callback);
  }
  return names;
}

// The names of the nodes, displays and commands the plug-in registers when the host loads it.
std::set<std::string> registeredItems(const std::string& libraryPath) {
  XSI::Host::SetLogEcho(nullptr);
  std::string error;
  const std::unique_ptr<XSI::Host::Plugin> plugin = XSI::Host::Plugin::Open(libraryPath, error);
  EXPECT_TRUE(plugin) << error;
  std::set<std::string> names;
  if (!plugin || !plugin->Load().Succeeded()) return names;
  const XSI::Host::Registrar& reg = plugin->Registrations();
  for (const auto& n : reg.Nodes()) names.insert(n.name);
  for (const auto& d : reg.Displays()) names.insert(d.name);
  for (const auto& c : reg.Commands()) names.insert(c.name);
  return names;
}

TEST(LibraryExports, EachLibraryExportsExactlyTheNamesItsHostLooksUp) {
  const struct {
    const char* library;
    std::vector<item_t> items;
    std::vector<std::string> entries;
    bool plugin;  // loaded by the host, which registers the items
  } libraries[] = {
      {"libSoftimageVortalis.so",
       {std::begin(kMainPlugin), std::end(kMainPlugin)},
       {"XSILoadPlugin", "XSIUnloadPlugin"},
       true},
      {"libvlx_openvdb_io.so",
       {std::begin(kIoPlugin), std::end(kIoPlugin)},
       {"XSILoadPlugin", "XSIUnloadPlugin"},
       true},
      {"libMRayVortalis.so", {std::begin(kShaders), std::end(kShaders)}, {"miSetModuleHandle"}, false},
  };
  for (const auto& l : libraries) {
    SCOPED_TRACE(l.library);
    const std::string path = std::string(VLX_BINARY_DIR) + "/lib/" + l.library;
    if (l.plugin) {
      std::set<std::string> listed;
      for (const item_t& item : l.items) listed.insert(item.name);
      EXPECT_EQ(registeredItems(path), listed);
    }
    const std::set<std::string> expected = lookedUp(l.items, l.entries);
    const std::set<std::string> exported = definedDynamicSymbols(path);
    for (const std::string& name : exported)
      EXPECT_TRUE(expected.count(name)) << "exported but not looked up: " << name;
    for (const std::string& name : expected)
      EXPECT_TRUE(exported.count(name)) << "looked up but not exported: " << name;
  }
}

}  // namespace
