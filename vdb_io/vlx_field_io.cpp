// VLX_FieldIO: moves one voxel field between memory and disk, frame by frame, as a native
// field file (".vlx1") or as one float grid in an OpenVDB file (".vdb").
//
// Skip rules: a read is skipped when the field stream's frame word already names the
// frame; a write is skipped when this instance's cache and the stream's word both name it
// (so a second node writing the same field and frame still writes). The force flag turns
// both tests off. Only successful transfers set the stream's word, and a failed write
// clears the cache, so a failure is tried again at the next evaluation. "Status" is 1 after a
// transfer that was tried and failed, else 0: a write (its folder, its file or the replacement
// of the old file, the memory its grid needs) or a read (a missing or damaged file, a .vdb file
// without the grid or whose grid is not a float grid, the memory limit's refusal, memory
// running out); the field is then left as it was. The report flag quiets only the line of a read
// whose file cannot be opened (a frame not written yet). A write that fails gets its writer's line
// whatever the flag (its folder, or its file and the system's reason), and so does a .vdb file
// that was opened and is refused: without the grid (naming the file, the grid and the grids the
// file holds), damaged, an instance grid, a voxel size no field holds or a transform that cannot
// be used. A .vdb transfer is first checked against the memory limit.
#include <filesystem>
#include <system_error>

#include "core_system/binary_file.h"
#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/paths.h"
#include "math/clamp.h"
#include "math/field_file.h"
#include "vdb_io/io_node_helpers.h"
#include "vdb_io/io_node_ports.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_estimate.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_nodes.h"
#include "vdb_io/vdb_read.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::text_t;

namespace {

using namespace vlx::fieldIOPorts;

const vlx::faultSite_t kSite{"[FATAL]", "xsivdb_ICENode_FieldIO", /*initLine=*/588, /*evalLine=*/496, /*termLine=*/605};
const vlx::nodeLife_t kLife{"FieldIO", vlx::kIoLifeTexts, vlx::kStopPoolOnTerm, vlx::kStatusUntouched, &kSite};

// The names of one transfer: the field-name token replaced in the folder, the file name
// and the grid name, then the folder rule, the file-name rule and the frame-token rule.
struct transferNames_t {
  text_t folder;
  text_t name;
  text_t grid;
  text_t path;
};

bool buildNames(transferNames_t& n, const dravcore::fieldGrid_t& field, const char* extension, int32_t frame) {
  bool ok = vlx::substituteFieldName(n.folder, field) && vlx::substituteFieldName(n.name, field) &&
            vlx::substituteFieldName(n.grid, field);
  ok = ok && dravcore::buildFramedFolder(n.folder, frame) &&
       dravcore::buildFramePath(text_t(extension), n.name, frame) && dravcore::substituteFrame(n.grid, frame);
  if (!ok || !n.path.assign(n.folder)) return false;
  n.path.append(n.name);
  return true;
}

// For the OpenVDB routines: an empty grid name means the field's name.
void defaultGridName(transferNames_t& n, const dravcore::fieldGrid_t& field) {
  if (n.grid.length() == 0 && !n.grid.assign(field.name)) n.grid.makeEmpty();
}

// The folder of a write; false, with an error line, when it cannot be made.
bool makeFolder(const transferNames_t& n, const char* message) {
  dravcore::fileFailure_t failure;
  if (dravcore::createDirectories(n.folder, &failure)) return true;
  vlx::logErrorLine("[ERROR]", message, text_t(failure.text(n.folder.c_str()).c_str()));
  return false;
}

bool pathExists(const text_t& path) {
  std::error_code ec;
  return std::filesystem::exists(path.str(), ec);
}

bool writeSkipped(const vlx::lastFrameCache_t& cache, const fieldStream_t& stream, int32_t frame, bool force) {
  return !force && cache.valid && cache.frame == static_cast<uint32_t>(frame) && stream.frame == cache.frame;
}

void startTransfer(vlx::lastFrameCache_t& cache, int32_t frame) {
  cache.frame = static_cast<uint32_t>(frame);
  cache.valid = true;
}

void logException(const std::exception& e, bool report) {
  if (report) vlx::logErrorLine("[ERROR]", "", text_t(e.what()));
}

// The transfers: false when the transfer was tried and failed.
bool Read(vlx::lastFrameCache_t& cache, transferNames_t& n, int32_t frame, fieldStream_t& stream, bool force,
          bool report) {
  if (!force && stream.frame == static_cast<uint32_t>(frame)) return true;
  if (!buildNames(n, *stream.field, ".vlx1", frame)) return true;
  vlx::logInfoLine("[Node:FieldIO][Read]:  Updating ", n.path);
  startTransfer(cache, frame);
  dravcore::CBinaryFile file;
  file.report = report ? 1 : 0;
  if (!dravcore::readFieldFile(file, *stream.field, n.path, "[Node:FieldIO][Read]")) return false;
  stream.frame = static_cast<uint32_t>(frame);
  return true;
}

bool WriteNative1(vlx::lastFrameCache_t& cache, transferNames_t& n, int32_t frame, fieldStream_t& stream, bool force,
                  bool overwrite) {
  if (!buildNames(n, *stream.field, ".vlx1", frame)) return true;
  if (!makeFolder(n, "[Node:FieldIO][WriteNative1]: Unable to create directory=")) return false;
  if (writeSkipped(cache, stream, frame, force)) return true;
  vlx::logInfoLine("[Node:FieldIO][WriteNative1]: Updating ", n.path);
  startTransfer(cache, frame);
  if (!overwrite && pathExists(n.path)) {
    stream.frame = static_cast<uint32_t>(frame);
    return true;
  }
  dravcore::CBinaryFile file;
  if (!dravcore::writeFieldFile(file, *stream.field, n.path)) {
    cache.valid = false;
    return false;
  }
  stream.frame = static_cast<uint32_t>(frame);
  return true;
}

bool ReadVDB(vlx::lastFrameCache_t& cache, transferNames_t& n, int32_t frame, fieldStream_t& stream, bool force,
             bool report) {
  if (!force && stream.frame == static_cast<uint32_t>(frame)) return true;
  if (!buildNames(n, *stream.field, ".vdb", frame)) return true;
  defaultGridName(n, *stream.field);
  vlx::logInfoLine("[Node:FieldIO][ReadVDB]:  Updating ", n.path);
  startTransfer(cache, frame);
  const std::string path = n.path.str(), grid = n.grid.str();
  try {
    const openvdb::GridBase::Ptr base = dravcore::readVdbGrid(path, grid, "[Node:FieldIO][ReadVDB]");
    if (!base) return false;
    if (!dravcore::floatGridToField(*dravcore::vdbGridAs<openvdb::FloatGrid>(base, path, grid), *stream.field,
                                    {path, grid})) {
      dravcore::logError(
          ("[ERROR][Node:FieldIO][ReadVDB]: Unable to resize resulting field! " + dravcore::vdbReadOf(path, grid))
              .c_str());
      return false;
    }
    stream.frame = static_cast<uint32_t>(frame);
    return true;
  } catch (const dravcore::CVdbGridOfOtherType& e) {
    // A grid of a type the reader does not read is refused before it is read, as one it reads but this node does not.
    dravcore::logError(("[ERROR][Node:FieldIO][ReadVDB]: Grid has invalid data type! (" + e.text() + ")").c_str());
    return false;
  } catch (const dravcore::CVdbFileNotOpened& e) {
    // The report flag quiets a file that cannot be opened (a frame not written yet).
    logException(e, report);
    return false;
  } catch (const std::exception& e) {
    // What is wrong with a file that opens (a grid it does not hold, damage, an instance grid, a
    // grid no field holds, memory running out) is said whatever the flag, as a grid of another
    // type is, naming the file.
    dravcore::logError(("[ERROR]" + dravcore::vdbReadFailureText(e, path, grid)).c_str());
    return false;
  }
}

bool WriteVDB(vlx::lastFrameCache_t& cache, transferNames_t& n, int32_t frame, fieldStream_t& stream, bool force,
              bool overwrite) {
  if (!buildNames(n, *stream.field, ".vdb", frame)) return true;
  defaultGridName(n, *stream.field);
  if (!makeFolder(n, "[Node:FieldIO][WriteVDB]: Unable to create directory=")) return false;
  if (writeSkipped(cache, stream, frame, force)) return true;
  vlx::logInfoLine("[Node:FieldIO][WriteVDB]: Updating ", n.path);
  startTransfer(cache, frame);
  if (!overwrite && pathExists(n.path)) {
    stream.frame = static_cast<uint32_t>(frame);
    return true;
  }
  dravcore::memoryEstimate_t need;
  dravcore::addFloatGridBytes(need, *stream.field);
  if (!need.check("[Node:FieldIO][WriteVDB]")) {
    cache.valid = false;
    return false;
  }
  try {
    const openvdb::FloatGrid::Ptr grid = dravcore::fieldToFloatGrid(*stream.field, n.grid, n.path.str());
    dravcore::writeVdbFile(n.path.str(), {grid});
    // A field too far out for a read to place its values is written (other tools read it) with a
    // line that says FieldIO will not read it back.
    const std::string far = dravcore::farGridOnRead(*grid, n.path.str());
    if (!far.empty())
      vlx::logWarningLine("[WARNING]", "[Node:FieldIO][WriteVDB]: ", text_t((far + vlx::kNotReadBack).c_str()));
    stream.frame = static_cast<uint32_t>(frame);
    return true;
  } catch (const std::exception& e) {
    // A write that was asked for and did not happen is said whatever the flag.
    cache.valid = false;
    logException(e, true);
    return false;
  }
}

}  // namespace

CStatus VLX_FieldIO_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_FieldIO", true);
  vlx::addInputPort(def, kPortIOMode, DataLong, StructSingle, ContextSingleton, "IOMode", CValue(int32_t(0)));
  vlx::addCustomInputPort(def, kPortField, vlx::kFieldStreamType, StructAny, ContextSingleton, "Field", "Field");
  vlx::addInputPort(def, kPortName, DataString, StructSingle, ContextSingleton, "Name");
  vlx::addInputPort(def, kPortFolderPath, DataString, StructSingle, ContextSingleton, "FolderPath");
  vlx::addInputPort(def, kPortFormat, DataLong, StructSingle, ContextSingleton, "Format", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortGridName, DataString, StructSingle, ContextSingleton, "GridName");
  vlx::addInputPort(def, kPortIOFrame, DataLong, StructSingle, ContextSingleton, "IOFrame");
  vlx::addInputPort(def, kPortFlags, DataBool, StructAny, ContextSingleton, "Flags", CValue(true));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_FieldIO_Init(CRef& in_ctxt) { return vlx::initFrameCache(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_FieldIO_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;

  // Flags: an array of exactly three (overwrite, force, report).
  if (!vlx::isArrayPort(in_ctxt, kPortFlags)) return CStatus::OK;
  bool flags[3] = {false, false, false};
  {
    CDataArray2D<bool> values(in_ctxt, kPortFlags);
    const bool three = values.GetCount() > 0 && values.GetSubArray(0).GetCount() == 3;
    if (three)
      for (uint32_t i = 0; i < 3; ++i) flags[i] = values.GetSubArray(0)[i];
    in_ctxt.ReleaseDataArray(values);
    if (!three) return CStatus::OK;
  }
  const int32_t mode = dravcore::clampTo<int32_t>(vlx::readInteger(in_ctxt, kPortIOMode, 0), 0, 2);

  vlx::lastFrameCache_t* cache = vlx::stateOnEval<vlx::lastFrameCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  if (mode == 0) return CStatus::OK;

  dravcore::GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortField);
  if (streams.size == 0 || !streams[0]->field) return CStatus::OK;
  fieldStream_t& stream = *streams[0];

  const int32_t format = dravcore::clampTo<int32_t>(vlx::readInteger(in_ctxt, kPortFormat, 0), 0, 1);
  const int32_t frame = vlx::readInteger(in_ctxt, kPortIOFrame, 0);
  const bool overwrite = flags[0], force = flags[1], report = flags[2];
  transferNames_t names;
  names.folder = vlx::resolvedText(vlx::readString(in_ctxt, kPortFolderPath));
  names.name = vlx::resolvedText(vlx::readString(in_ctxt, kPortName));
  names.grid = vlx::resolvedText(vlx::readString(in_ctxt, kPortGridName));
  if (names.folder.length() == 0 || names.name.length() == 0) return CStatus::OK;

  bool done = true;
  if (mode == 1 && format == 0) done = Read(*cache, names, frame, stream, force, report);
  if (mode == 1 && format == 1) done = ReadVDB(*cache, names, frame, stream, force, report);
  if (mode == 2 && format == 0) done = WriteNative1(*cache, names, frame, stream, force, overwrite);
  if (mode == 2 && format == 1) done = WriteVDB(*cache, names, frame, stream, force, overwrite);
  if (!done) vlx::writeStatus(in_ctxt, 1);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_FieldIO_Term(CRef& in_ctxt) { return vlx::termState<vlx::lastFrameCache_t>(in_ctxt, kLife); }
