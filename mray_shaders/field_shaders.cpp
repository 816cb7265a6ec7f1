// ReadFieldScalar and ReadFieldVector3: native field files loaded once per instance and
// sampled trilinearly.
#include "core_system/binary_file.h"
#include "core_system/paths.h"
#include "math/field3d.h"
#include "math/field_file.h"
#include "mray_shaders/direct_scalar.h"
#include "mray_shaders/mi_frame.h"
#include "mray_shaders/records.h"

namespace vlxmi {
namespace {

using Field = dravcore::CDataField3D<float>;

struct ScalarParams {
  miInteger frame;
  miTag folder;
  miTag file;
};
struct VectorParams {
  miInteger frame;
  miTag folder;
  miTag files[3];
};
struct VectorRecord {
  Field fields[3];  // x, y, z
};

// folder (frame token, closing "/") followed by name (frame token, ".vlx1").
dravcore::text_t fieldPath(const dravcore::text_t& folderIn, const miTag* nameParam, miState* state, int32_t frame) {
  // Works on a copy because the vector init passes the same folder for each of its three files.
  dravcore::text_t folder;
  folder.assign(folderIn);
  dravcore::buildFramedFolder(folder, frame);
  dravcore::text_t name = getStringParameter(nameParam, state);
  dravcore::text_t extension;
  extension.assign(".vlx1");
  dravcore::buildFramePath(extension, name, frame);
  folder.append(name);
  return folder;
}

}  // namespace
}  // namespace vlxmi

using namespace vlxmi;

// ------------------------------------------------------------------ ReadFieldScalar

namespace {
constexpr const char* kScalarTag = "Mi:ReadScalarField";
constexpr const char* kScalarSource = "vlxMiShader_readFieldScalar";
constexpr const char* kVectorTag = "Mi:ReadVector3Field";
constexpr const char* kVectorSource = "vlxMiShader_readFieldVector3";
}  // namespace

VLX_SHADER_EXPORT void VLX_ReadFieldScalar_mi_init(miState* state, void* params, miBoolean* request) {
  if (!params) {
    if (request) *request = 1;
    return;
  }
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportInitSlotMissing(kScalarTag, kScalarSource, 120);
    return;
  }
  *slot = nullptr;
  Field* field = createRecord<Field>();
  if (!field) return;
  const ScalarParams* P = static_cast<const ScalarParams*>(params);
  const int32_t frame = evalParam(state, &P->frame);
  const dravcore::text_t folder = getStringParameter(&P->folder, state);
  const dravcore::text_t path = fieldPath(folder, &P->file, state, frame);
  dravcore::CBinaryFile file;
  file.report = 1;
  // A field that does not load leaves the slot empty: the renderer counts the instance as
  // failed, and its main reads 0.
  if (!dravcore::readFieldFile(file, *field, path)) {
    // The field that failed to read is freed at once; nothing else holds it.
    destroyRecord(field);
    return;
  }
  *slot = field;
}

VLX_SHADER_EXPORT miBoolean VLX_ReadFieldScalar_mi(void* result, miState* state, void* /*params*/) {
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportMainSlotMissing(kScalarTag);
    return 1;
  }
  miScalar* out = static_cast<miScalar*>(result);
  const Field* field = static_cast<const Field*>(*slot);
  *out = field ? field->sampleTrilinear(state->point.x, state->point.y, state->point.z) : 0.0f;
  return 1;
}

VLX_SHADER_EXPORT void VLX_ReadFieldScalar_mi_exit(miState* state, void* params) {
  // Shader-level exit: there is no field to free.
  if (!params) return;
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportExitSlotMissing(kScalarTag, kScalarSource, 160);
    return;
  }
  destroyRecord(static_cast<Field*>(*slot));
  *slot = nullptr;
}

// ------------------------------------------------------------------ ReadFieldVector3

VLX_SHADER_EXPORT void VLX_ReadFieldVector3_mi_init(miState* state, void* params, miBoolean* request) {
  if (!params) {
    if (request) *request = 1;
    return;
  }
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportInitSlotMissing(kVectorTag, kVectorSource, 220);
    return;
  }
  *slot = nullptr;
  VectorRecord* record = createRecord<VectorRecord>();
  if (!record) return;
  const VectorParams* P = static_cast<const VectorParams*>(params);
  const int32_t frame = evalParam(state, &P->frame);
  const dravcore::text_t folder = getStringParameter(&P->folder, state);
  dravcore::CBinaryFile file;
  file.report = 1;
  bool all = true;
  for (int a = 0; a < 3; ++a) {
    const dravcore::text_t path = fieldPath(folder, &P->files[a], state, frame);
    // The read comes before && all, so all three files are still read after a failure, and all
    // ends false if any one of them failed.
    all = dravcore::readFieldFile(file, record->fields[a], path) && all;
  }
  // A vector field is used only whole: one that does not load fails the instance (the slot
  // stays empty and its main gives the zero vector).
  if (!all) {
    // One record holds all three fields, so a single failure also frees the fields that did load.
    destroyRecord(record);
    return;
  }
  *slot = record;
}

VLX_SHADER_EXPORT miBoolean VLX_ReadFieldVector3_mi(void* result, miState* state, void* /*params*/) {
  miVector p;
  // Converted before the slot check; when the renderer's transform function cannot be resolved,
  // the point is used unchanged.
  rtPointToObject(state, &p, &state->point);
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportMainSlotMissing(kVectorTag);
    return 1;
  }
  miVector* out = static_cast<miVector*>(result);
  const VectorRecord* record = static_cast<const VectorRecord*>(*slot);
  if (!record) {
    *out = {0, 0, 0};
    return 1;
  }
  *out = {record->fields[0].sampleTrilinear(p.x, p.y, p.z), record->fields[1].sampleTrilinear(p.x, p.y, p.z),
          record->fields[2].sampleTrilinear(p.x, p.y, p.z)};
  return 1;
}

VLX_SHADER_EXPORT void VLX_ReadFieldVector3_mi_exit(miState* state, void* params) {
  if (!params) return;
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportExitSlotMissing(kVectorTag, kVectorSource, 280);
    return;
  }
  destroyRecord(static_cast<VectorRecord*>(*slot));
  *slot = nullptr;
}

bool vlxmi::fieldScalarSource(miState* state, const miParamSource& source, DirectScalar& out) {
  // The instance is recognised by the address of its main function; any other shader returns false
  // and is left to the caller.
  if (source.main != &VLX_ReadFieldScalar_mi) return false;
  void* data = nullptr;
  // The data comes from that instance's own user-pointer slot; when the slot cannot be had, the
  // value still goes through the renderer.
  if (!instanceDataOf(state, source.function, data)) {
    out.kind = DirectScalar::kCall;
  } else if (!data) {
    // An empty slot means init failed, and main then returns 0 everywhere, so reading a constant 0
    // gives the same values.
    out.kind = DirectScalar::kZero;
  } else {
    out.kind = DirectScalar::kField;
    // The field stays owned by the instance and is freed in its exit.
    out.field = static_cast<const Field*>(data);
  }
  return true;
}
