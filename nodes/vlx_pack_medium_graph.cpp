// VLX_PackMediumGraph: writes the six colour medium graphs of the frame to a packed
// medium-graph file (".vlx1sh") for the shader library, with the field-file mode, the three
// smear settings and the path template by which the shader finds the field files.
//
// "IntegerParameters": field-file mode (clamped to 0..1), frame. "ScalarParameters": smear
// scale, offset, spacing. "StringParameters": folder, base name, path template.
// The file is written under a temporary name and renamed when complete. "Status" is 1, with
// an error line, when the parameters do not name a file (too few, an empty folder, name or
// template) or the folder, the file or a graph could not be written, else 0.
#include <cerrno>
#include <cstdio>
#include <string>

#include "core_system/file_replace.h"
#include "core_system/garray.h"
#include "core_system/logging.h"
#include "core_system/paths.h"
#include "mediums/medium_packer.h"
#include "mediums/medium_stream.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::GArray;
using dravcore::mediumStream_t;
using dravcore::text_t;
namespace md = dravcore::mediums;

namespace {

using namespace vlx::packMediumGraphPorts;

// File order of the graphs.
const uint32_t kGraphPorts[md::kPackedGraphs] = {kPortEmission, kPortEyeAbs,     kPortLhtAbs,
                                                 kPortScatt,    kPortMscattered, kPortVelocity};

// The root of the first colour stream on the port; null when none is connected or its root is
// empty (both are written as a colour Null).
const md::mdVectorBase_t* graphOf(const ICENodeContext& ctx, uint32_t port) {
  const GArray<mediumStream_t*> streams = vlx::getColorMediumInputs(ctx, port);
  return streams.size > 0 ? streams[0]->colourRoot() : nullptr;
}

CStatus fail(ICENodeContext& ctx, const char* head, const text_t& tail) {
  text_t line(head);
  line.append(tail);
  dravcore::logError(line);
  vlx::writeStatus(ctx, 1);
  return CStatus::OK;
}

// "IntegerParameters", "ScalarParameters" and "StringParameters" by position.
enum intParam : uint32_t { kMode, kFrame, kIntCount };
enum floatParam : uint32_t { kSmearScale, kSmearOffset, kSmearSpacing, kFloatCount };
enum stringParam : uint32_t { kFolder, kName, kPathTemplate, kStringCount };

}  // namespace

CStatus VLX_PackMediumGraph_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_PackMediumGraph", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addInputPort(def, kPortStrings, DataString, StructAny, ContextSingleton, "StringParameters");
  const char* names[] = {"Emission", "EyeAbs", "LhtAbs", "Scatt", "Lht", "Mscattered", "Velocity"};
  for (uint32_t k = 0; k < 7; ++k)
    vlx::addCustomInputPort(def, kPortEmission + k, vlx::kColorMediumType, StructSingle, ContextSingleton, names[k],
                            names[k]);
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_PackMediumGraph_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;
  // Parameters that do not describe a file write nothing, and say so.
  const auto invalid = [&] {
    return fail(in_ctxt, "[Node:MediumPacker]: Invalid parameters passed, nothing written!", text_t(""));
  };
  if (!vlx::arrayPorts(in_ctxt, {kPortStrings, kPortIntegers, kPortScalars})) return invalid();
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return invalid();
  CDataArray2D<CString> stringArrays(in_ctxt, kPortStrings);
  if (stringArrays.GetCount() == 0) return invalid();
  const CDataArrayView<CString> strings = stringArrays.GetSubArray(0);
  if (packs.ints.GetCount() != kIntCount || strings.GetCount() != kStringCount ||
      packs.floats.GetCount() != kFloatCount)
    return invalid();

  md::packedHeader_t header;
  header.mode = packs.ints[kMode] <= 0 ? 0 : 1;
  const int32_t frame = packs.ints[kFrame];
  header.smearScale = packs.floats[kSmearScale];
  header.smearOffset = packs.floats[kSmearOffset];
  header.smearSpacing = packs.floats[kSmearSpacing];

  text_t folder = vlx::resolvedText(strings[kFolder]);
  text_t name = vlx::resolvedText(strings[kName]);
  const text_t pathTemplate = vlx::resolvedText(strings[kPathTemplate]);
  if (folder.length() == 0 || name.length() == 0 || pathTemplate.length() == 0)
    return fail(in_ctxt, "[Node:MediumPacker]: Empty folder, name or path template, nothing written!", text_t(""));
  if (!dravcore::appendFrameNumber(folder, frame) || !dravcore::setExtension(text_t("vlx1sh"), name, frame))
    return fail(in_ctxt, "[Node:MediumPacker]: Unable to create directory=", folder);
  dravcore::fileFailure_t folderFailure;
  if (!dravcore::ensureDirectory(folder, &folderFailure))
    return fail(in_ctxt,
                "[Node:MediumPacker]: Unable to create directory=", text_t(folderFailure.text(folder.c_str()).c_str()));
  text_t path(folder.c_str());
  path.append(name);

  const md::mdVectorBase_t* graphs[md::kPackedGraphs];
  for (int g = 0; g < md::kPackedGraphs; ++g) graphs[g] = graphOf(in_ctxt, kGraphPorts[g]);
  md::byteBuffer_t bytes;
  const bool graphsWhole = md::buildPackedFile(bytes, header, pathTemplate.c_str(), graphs);
  if (bytes.size == 0) return fail(in_ctxt, "[Node:MediumPacker]: Unable to write volumeShaderGraph! ", path);
  const dravcore::fileFailure_t failure =
      dravcore::writeWholeFile(path.c_str(), bytes.data, static_cast<size_t>(bytes.size));
  if (failure.failed()) {
    const std::string words = failure.step == dravcore::fileFailure_t::step_t::kCreate
                                  ? "Unable to open file for writing!| FILE=" + path.str()
                                  : "Unable to write volumeShaderGraph! " + path.str();
    return fail(in_ctxt, "[Node:MediumPacker]: ", text_t(failure.text(words).c_str()));
  }
  if (!graphsWhole) vlx::writeStatus(in_ctxt, 1);
  return CStatus::OK;
}
