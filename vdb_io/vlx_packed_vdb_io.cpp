// VLX_PackedVDBIO: writes every field of its FieldsArray input into one OpenVDB file per
// frame, one float grid per field, named by the matching entry of FieldsNamesOnStore. It
// only writes, always replaces the file and has no skip rules.
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/paths.h"
#include "vdb_io/io_node_helpers.h"
#include "vdb_io/io_node_ports.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_estimate.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_nodes.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::text_t;

namespace {

using namespace vlx::packedVdbIOPorts;

const vlx::faultSite_t kSite{"[FATAL]", "xsivdb_ICENode_PackedVDBIO", /*initLine=*/287, /*evalLine=*/211,
                             /*termLine=*/304};
const vlx::nodeLife_t kLife{"PacketVdb", vlx::kIoLifeTexts, vlx::kStopPoolOnTerm, vlx::kStatusUntouched, &kSite};

}  // namespace

namespace vlx {

// Writes the file. `folder` and `name` go through the folder and file-name rules (the
// field-name token is not replaced in them); grid name i gets the name of field i for its
// field-name token, then the frame token. A field with an empty grid name is left out. Two
// fields of one grid name are both written; the file tells them apart by its stored names
// ("name", "name[1]", ...). The streams of the written fields get the frame as their frame
// word once the file is written. False when the file was not written.
bool writePackedVDB(text_t& folder, text_t& name, std::vector<text_t>& names, int32_t frame,
                    const dravcore::GArray<fieldStream_t*>& streams) {
  dravcore::buildFramedFolder(folder, frame);
  dravcore::buildFramePath(text_t(".vdb"), name, frame);
  for (size_t i = 0; i < names.size(); ++i) {
    if (streams[static_cast<int64_t>(i)]->field)
      substituteFieldName(names[i], *streams[static_cast<int64_t>(i)]->field);
    dravcore::substituteFrame(names[i], frame);
  }
  text_t path;
  if (!path.assign(folder)) return false;
  path.append(name);
  dravcore::fileFailure_t failure;
  if (!dravcore::createDirectories(folder, &failure)) {
    logErrorLine("[ERROR]",
                 "[Node:PacketVdb]: Unable to create directory=", text_t(failure.text(folder.c_str()).c_str()));
    return false;
  }

  // Every grid is built before the file is written: their sum is checked.
  dravcore::memoryEstimate_t need;
  for (size_t i = 0; i < names.size(); ++i) {
    const fieldStream_t* stream = streams[static_cast<int64_t>(i)];
    if (names[i].length() != 0 && stream->field) dravcore::addFloatGridBytes(need, *stream->field);
  }
  if (!need.check("[Node:PacketVdb]")) return false;
  try {
    openvdb::GridCPtrVec grids;
    std::vector<fieldStream_t*> written;
    for (size_t i = 0; i < names.size(); ++i) {
      fieldStream_t* stream = streams[static_cast<int64_t>(i)];
      if (names[i].length() == 0 || !stream->field) continue;
      grids.push_back(dravcore::fieldToFloatGrid(*stream->field, names[i], path.str()));
      written.push_back(stream);
    }
    dravcore::writeVdbFile(path.str(), grids);
    for (fieldStream_t* stream : written) stream->frame = static_cast<uint32_t>(frame);
    // A grid too far out for a read to place its values is written (other tools read it) with a
    // line that says FieldIO will not read it back.
    for (const openvdb::GridBase::ConstPtr& grid : grids) {
      const std::string far = dravcore::farGridOnRead(*openvdb::gridConstPtrCast<openvdb::FloatGrid>(grid), path.str());
      if (!far.empty()) logWarningLine("[WARNING]", "[Node:PacketVdb]: ", text_t((far + kNotReadBack).c_str()));
    }
  } catch (const std::exception& e) {
    logErrorLine("[ERROR]", "", text_t(e.what()));
    return false;
  }
  return true;
}

}  // namespace vlx

CStatus VLX_PackedVDBIO_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_PackedVDBIO", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addCustomInputPort(def, kPortFieldsArray, vlx::kFieldStreamType, StructAny, ContextSingleton, "FieldsArray",
                          "FieldsArray");
  vlx::addInputPort(def, kPortFieldsNamesOnStore, DataString, StructAny, ContextSingleton, "FieldsNamesOnStore");
  vlx::addInputPort(def, kPortName, DataString, StructSingle, ContextSingleton, "Name");
  vlx::addInputPort(def, kPortFolderPath, DataString, StructSingle, ContextSingleton, "FolderPath");
  vlx::addInputPort(def, kPortIOFrame, DataLong, StructSingle, ContextSingleton, "IOFrame");
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_PackedVDBIO_Init(CRef& in_ctxt) { return vlx::initFrameCache(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_PackedVDBIO_Evaluate(ICENodeContext& in_ctxt) {
  const vlx::evaluation_t<vlx::lastFrameCache_t> ev =
      vlx::beginEvaluation<vlx::lastFrameCache_t>(in_ctxt, kLife, kPortBypass);
  if (!ev.state) return ev.status;

  const dravcore::GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFieldsArray);
  if (streams.size == 0) return CStatus::OK;

  // One grid name per field, given as an array.
  if (!vlx::isArrayPort(in_ctxt, kPortFieldsNamesOnStore)) return CStatus::OK;
  std::vector<CString> rawNames;
  {
    CDataArray2D<CString> values(in_ctxt, kPortFieldsNamesOnStore);
    if (values.GetCount() > 0) {
      const CDataArrayView<CString> sub = values.GetSubArray(0);
      for (uint32_t i = 0; i < sub.GetCount(); ++i) rawNames.push_back(sub[i]);
    }
    in_ctxt.ReleaseDataArray(values);
  }
  if (rawNames.size() != static_cast<size_t>(streams.size)) return CStatus::OK;

  text_t name = vlx::resolvedText(vlx::readString(in_ctxt, kPortName));
  text_t folder = vlx::resolvedText(vlx::readString(in_ctxt, kPortFolderPath));
  const int32_t frame = vlx::readInteger(in_ctxt, kPortIOFrame, 0);
  if (folder.length() == 0 || name.length() == 0) return CStatus::OK;

  std::vector<text_t> names;
  names.reserve(rawNames.size());
  for (const CString& raw : rawNames) names.push_back(vlx::resolvedText(raw));
  if (!vlx::writePackedVDB(folder, name, names, frame, streams)) vlx::writeStatus(in_ctxt, 1);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_PackedVDBIO_Term(CRef& in_ctxt) { return vlx::termState<vlx::lastFrameCache_t>(in_ctxt, kLife); }
