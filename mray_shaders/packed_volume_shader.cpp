// PackedVolumeShader: renders the six colour-medium graphs of a packed medium-graph file
// with the fields they read, loaded once in init from native field files or OpenVDB files
// beside it. The march is the VolumeShader's; the quantities come from the graphs, each
// times a colour parameter.

#include <algorithm>
#include <cstdint>

#include "core_system/binary_file.h"
#include "core_system/logging.h"
#include "core_system/paths.h"
#include "math/field_file.h"
#include "mediums/packed_graph_reader.h"
#include "mray_shaders/mi_frame.h"
#include "mray_shaders/param_sources.h"
#include "mray_shaders/records.h"
#include "mray_shaders/volume_march.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_loader.h"

namespace vlxmi {
namespace {

constexpr const char* kTag = "Mi:PackedVolumeShader";
constexpr const char* kSource = "vlxMiShader_packedVolumeShader";

struct PackedParams {
  miScalar step;
  miInteger formatOverride;
  miInteger frame;
  miTag folder;
  miTag fileName;
  miColor eyeAbsColor;
  miColor lhtAbsColor;
  miColor scattColor;
  miScalar phaseG;
  miColor mscatteredColor;
  miColor emissionColor;
  miScalar smearWeight;
  miScalar volumeScale;
};
static_assert(sizeof(PackedParams) == 28 * 4, "the parameter block is 28 words");

// One instance: the graphs, header values and fields of the packed file, and where its
// files are.
struct CPackedShaderData {
  packedGraphs_t graphs;
  int64_t formatOverride = -1;
  dravcore::text_t folder;    // framed, with a closing separator
  dravcore::text_t fileName;  // framed, with ".vlx1sh"
  int32_t frame = 0;
};

inline float max0(float v) { return v > 0.0f ? v : 0.0f; }  // NaN gives 0 too

// The quantities of the graphs at the state's current point (world space).
class packedSampler_t final : public marchSampler_t {
 public:
  packedSampler_t(miState* state, const PackedParams* P, const CPackedShaderData& record, bool shadowRay)
      : m_graphs(record.graphs) {
    if (shadowRay) {
      m_lhtAbsColor = classify(state, &P->lhtAbsColor, 4, m_readers);
    } else {
      m_eyeAbsColor = classify(state, &P->eyeAbsColor, 4, m_readers);
      m_scattColor = classify(state, &P->scattColor, 4, m_readers);
      m_emissionColor = classify(state, &P->emissionColor, 4, m_readers);
      m_mscatteredColor = classify(state, &P->mscatteredColor, 4, m_readers);
    }
  }

  void volume(miState* state, stepLight_t& light, float sigma[3], float E[3]) override {
    m_readers.evaluate(state, m_transforms);
    const dravcore::vec3_t<float> at(state->point.x, state->point.y, state->point.z);
    float eyeColor[3], scattColor[3], emissionColor[3], mscatteredColor[3];
    colourAt(state, m_eyeAbsColor, m_readers, eyeColor);
    const dravcore::vec3_t<float> eyeAbs = root(kEyeAbs).sample(at);
    const dravcore::vec3_t<float> scatt = root(kScatt).sample(at);
    colourAt(state, m_scattColor, m_readers, scattColor);
    colourAt(state, m_emissionColor, m_readers, emissionColor);
    const float lit[3] = {scatt.x * scattColor[0], scatt.y * scattColor[1], scatt.z * scattColor[2]};
    // The light loop only where something scatters.
    const float* lightAtP = nullptr;
    if (light.done || lit[0] != 0.0f || lit[1] != 0.0f || lit[2] != 0.0f) lightAtP = light.get(state);
    const dravcore::vec3_t<float> emission = root(kEmission).sample(at);
    const dravcore::vec3_t<float> mscattered = root(kMscattered).sample(at);
    colourAt(state, m_mscatteredColor, m_readers, mscatteredColor);
    const float ea[3] = {eyeAbs.x, eyeAbs.y, eyeAbs.z}, sc[3] = {scatt.x, scatt.y, scatt.z};
    const float em[3] = {emission.x, emission.y, emission.z}, ms[3] = {mscattered.x, mscattered.y, mscattered.z};
    for (int c = 0; c < 3; ++c) {
      sigma[c] = max0(ea[c]) * eyeColor[c];
      const float l = lightAtP ? max0(lightAtP[c]) * lit[c] : 0.0f;
      E[c] = l + max0(em[c]) * emissionColor[c] + mscatteredColor[c] * max0(ms[c]) * sc[c];
    }
  }

  void shadow(miState* state, float sigma[3]) override {
    m_readers.evaluate(state, m_transforms);
    float colour[3];
    colourAt(state, m_lhtAbsColor, m_readers, colour);
    const dravcore::vec3_t<float> v =
        root(kLhtAbs).sample(dravcore::vec3_t<float>(state->point.x, state->point.y, state->point.z));
    sigma[0] = max0(v.x) * colour[0], sigma[1] = max0(v.y) * colour[1], sigma[2] = max0(v.z) * colour[2];
  }

  // The LhtAbs graph eight samples at a time (one graph call per batch), its colour read per
  // sample from the block or a direct reader; a colour read through the renderer leaves the
  // segment to the march. Results are those of shadow(), sample by sample.
  bool shadowSegment(miState* state, const marchSegment_t& s, float T[3]) override {
    if (m_lhtAbsColor.kind == Source::kCall) return false;
    const dravcore::mediums::mdVectorBase_t& graph = root(kLhtAbs);
    expMemo_t memo;
    miVector world[kBatch], object[kBatch];
    alignas(32) float lanes[3][kBatch];
    for (int64_t k = s.begin; k < s.end; k += kBatch) {
      const int n = static_cast<int>(std::min<int64_t>(kBatch, s.end - k));
      batchPositions(state, m_transforms, s, k, n, m_readers.objectSpace, world, object);
      for (int i = 0; i < kBatch; ++i) {  // lanes past the segment repeat its last sample
        const miVector& w = world[i < n ? i : n - 1];
        lanes[0][i] = w.x, lanes[1][i] = w.y, lanes[2][i] = w.z;
      }
      const dravcore::vec3_t<dravcore::avxsf> v =
          graph.sample8({dravcore::avxsf::loadAligned(lanes[0]), dravcore::avxsf::loadAligned(lanes[1]),
                         dravcore::avxsf::loadAligned(lanes[2])});
      for (int c = 0; c < 3; ++c) v[c].storeAligned(lanes[c]);
      for (int i = 0; i < n; ++i) {
        float colour[3];
        if (m_readers.count != 0) m_readers.evaluateAt(world[i], object[i]);
        colourAt(state, m_lhtAbsColor, m_readers, colour);
        const float sigma[3] = {max0(lanes[0][i]) * colour[0], max0(lanes[1][i]) * colour[1],
                                max0(lanes[2][i]) * colour[2]};
        attenuate(T, sigma, s.step, memo);
        if (T[0] <= 0.001f && T[1] <= 0.001f && T[2] <= 0.001f) return true;
      }
    }
    warnMarchCut(s);
    return true;
  }

  miVector smear(miState* state) override {
    const dravcore::vec3_t<float> v =
        root(kVelocity).sample(dravcore::vec3_t<float>(state->point.x, state->point.y, state->point.z));
    return {v.x, v.y, v.z};
  }

 private:
  const dravcore::mediums::mdVectorBase_t& root(packedGraph_t g) const { return *m_graphs.roots[g]; }

  const packedGraphs_t& m_graphs;
  const PointTransforms m_transforms;
  Readers m_readers;
  Source m_eyeAbsColor, m_lhtAbsColor, m_scattColor, m_emissionColor, m_mscatteredColor;
};

// Loads every field of the record's list from its file, each with an information line
// "[PackedVolumeShader]: Unable to load vlx1 grid! <path>" (or "... vdb grid! <path> : <grid>")
// when it does not load; such a field stays empty.
void loadShaderFields(CPackedShaderData& record) {
  const bool native = record.formatOverride == -1 ? record.graphs.mode == 0 : record.formatOverride == 0;
  dravcore::text_t extension, token;
  extension.assign(native ? ".vlx1" : ".vdb");
  token.assign("$FIELDNAME");
  for (const std::shared_ptr<dravcore::fieldGrid_t>& field : record.graphs.fields) {
    dravcore::text_t gridName, name, path;
    gridName.assign(field->name);
    name.assign(record.graphs.pathTemplate.c_str());
    dravcore::substituteFieldNameToken(token, gridName, name);
    dravcore::buildFramePath(extension, name, record.frame);
    path.assign(record.folder);
    path.append(name);
    if (native) {
      dravcore::CBinaryFile file;
      file.report = 1;
      if (!dravcore::readFieldFile(file, *field, path)) {
        dravcore::text_t line;
        line.assign("[PackedVolumeShader]: Unable to load vlx1 grid! ");
        line.append(path);
        dravcore::logInfo(line);
      }
    } else if (!loadVDBGridToField(path, gridName, *field)) {
      dravcore::text_t line;
      line.assign("[PackedVolumeShader]: Unable to load vdb grid! ");
      line.append(path);
      line.append(" : ");
      line.append(gridName);
      dravcore::logInfo(line);
    }
  }
}

}  // namespace
}  // namespace vlxmi

using namespace vlxmi;

VLX_SHADER_EXPORT void VLX_PackedVolumeShader_mi_init(miState* state, void* params, miBoolean* request) {
  openvdb::initialize();
  startLoaderPool();
  if (!params) {
    startRenderBudget();  // once per render, before its instances
    if (request) *request = 1;
    return;
  }
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportInitSlotMissing(kTag, kSource, 706);
    return;
  }
  *slot = nullptr;
  const PackedParams* P = static_cast<const PackedParams*>(params);
  dravcore::text_t folder = getStringParameter(&P->folder, state);
  dravcore::text_t name = getStringParameter(&P->fileName, state);
  const int32_t frame = evalParam(state, &P->frame);
  const int32_t formatOverride = evalParam(state, &P->formatOverride);
  CPackedShaderData* record = createRecord<CPackedShaderData>();
  if (!record) return;
  dravcore::buildFramedFolder(folder, frame);
  dravcore::text_t extension;
  extension.assign(".vlx1sh");
  dravcore::buildFramePath(extension, name, frame);
  record->folder.assign(folder);
  record->fileName.assign(name);
  record->frame = frame;
  record->formatOverride = formatOverride;
  dravcore::text_t path;
  path.assign(folder);
  path.append(name);
  // Without its graphs the instance has nothing to render: the slot stays empty and the
  // renderer leaves it out as failed. A field file that does not load leaves that field
  // empty (the mediums reading it give 0) and the rest of the volume renders; its line
  // tells the renderer's caller of the failure.
  if (readVolumeShaderFile(path.str(), record->graphs) != packedRead_t::kOk) {
    destroyRecord(record);
    stopLoaderPool();
    return;
  }
  loadShaderFields(*record);
  *slot = record;
}

VLX_SHADER_EXPORT miBoolean VLX_PackedVolumeShader_mi(void* result, miState* state, void* params) {
  miColor* colour = static_cast<miColor*>(result);
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportMainSlotMissing(kTag);
    return 1;
  }
  const CPackedShaderData* record = static_cast<const CPackedShaderData*>(*slot);
  if (!record) {
    colour->r = colour->g = colour->b = 0.0f;
    return 1;
  }
  const PackedParams* P = static_cast<const PackedParams*>(params);
  const bool shadowRay = state->type == miRAY_SHADOW;
  marchSettings_t settings;
  settings.step = evalParam(state, &P->step);
  settings.phaseG = shadowRay ? 0.0f : evalParam(state, &P->phaseG);
  settings.smearWeight = record->graphs.smearScale * evalParam(state, &P->smearWeight);
  settings.smearOffset = record->graphs.smearOffset;
  settings.smearSpacing = record->graphs.smearSpacing;
  packedSampler_t sampler(state, P, *record, shadowRay);
  marchForRay(colour, state, settings, sampler, &P->volumeScale);
  return 1;
}

// OpenVDB stays initialised (other shader instances may still read grids); the pool's
// workers stop only between loads.
VLX_SHADER_EXPORT void VLX_PackedVolumeShader_mi_exit(miState* state, void* params) {
  if (!params) return;
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportExitSlotMissing(kTag, kSource, 737);
    return;
  }
  if (!*slot) return;
  destroyRecord(static_cast<CPackedShaderData*>(*slot));
  *slot = nullptr;
  stopLoaderPool();
}
