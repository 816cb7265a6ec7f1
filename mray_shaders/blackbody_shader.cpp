// Blackbody: maps a scalar linearly onto a table of black-body colours of 0 .. 9999 kelvin
// (one entry per kelvin), computed once per instance in init.
#include <cmath>

#include "math/color_gradient.h"
#include "mediums/blackbody.h"
#include "mediums/md_lookup.h"
#include "mray_shaders/mi_frame.h"
#include "mray_shaders/records.h"

namespace vlxmi {
namespace {

constexpr const char* kTag = "Mi:Blackbody";
constexpr const char* kSource = "vlxMiShader_blackbody";
// Table size: one colour per kelvin, matching the 0 .. 10000 range passed to fillBlackbodyTable
// below.
constexpr int64_t kEntries = 10000;

struct BlackbodyParams {
  miScalar input;
  miScalar low;
  miScalar high;
  miScalar gamma;
  miScalar blend;
  miBoolean clamp;
  miColor maxColor;
};
// The fields are read through P at these offsets, so the block has to stay ten 4-byte words: five
// scalars, one boolean and a four-float colour.
static_assert(sizeof(BlackbodyParams) == 10 * 4, "the parameter block is 10 words");

struct CBlackbodyTable {
  dravcore::CColorGradient table;
};

}  // namespace
}  // namespace vlxmi

using namespace vlxmi;

VLX_SHADER_EXPORT void VLX_Blackbody_mi_init(miState* state, void* params, miBoolean* request) {
  // A call without a parameter block is the shader-level init: it builds nothing and only asks,
  // through request, for an init call per instance.
  if (!params) {
    if (request) *request = 1;
    return;
  }
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportInitSlotMissing(kTag, kSource, 57);
    return;
  }
  CBlackbodyTable* record = createRecord<CBlackbodyTable>();
  *slot = record;
  if (!record) return;
  dravcore::CColorGradient& t = record->table;
  t.fill(kEntries, dravcore::vec3_t<float>(0.0f));  // one black entry when the table cannot be had
  t.lo = 0.0f;
  t.hi = 1.0f;
  const BlackbodyParams* P = static_cast<const BlackbodyParams*>(params);
  t.hi = evalParam(state, &P->high);
  t.lo = evalParam(state, &P->low);
  const miColor maxColor = evalParam(state, &P->maxColor);
  const miBoolean clamp = evalParam(state, &P->clamp);
  const float blend = evalParam(state, &P->blend);
  const float gamma = evalParam(state, &P->gamma);
  dravcore::mediums::fillBlackbodyTable(t, gamma, blend, 0.0, 10000.0, clamp != 0,
                                        dravcore::vec3_t<float>(maxColor.r, maxColor.g, maxColor.b));
}

VLX_SHADER_EXPORT miBoolean VLX_Blackbody_mi(miColor* result, miState* state, void* params) {
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportMainSlotMissing(kTag);
    return 1;
  }
  const CBlackbodyTable* record = static_cast<const CBlackbodyTable*>(*slot);
  // An instance without a record reads black everywhere.
  if (!record) {
    result->r = result->g = result->b = 0.0f;
    return 1;
  }
  const dravcore::CColorGradient& t = record->table;
  const float x = evalParam(state, &static_cast<const BlackbodyParams*>(params)->input);
  // lookupIndex maps x from the lo .. hi range read in init onto one of the table's entries; that
  // single colour is returned without interpolation.
  const dravcore::vec3_t<float>& c = t.colours[dravcore::mediums::lookupIndex(x, t.lo, t.hi, t.count, t.last)];
  result->r = c.x;
  result->g = c.y;
  result->b = c.z;
  return 1;
}

VLX_SHADER_EXPORT void VLX_Blackbody_mi_exit(miState* state, void* params) {
  // Shader-level exit: only the per-instance calls own a record to free.
  if (!params) return;
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportExitSlotMissing(kTag, kSource, 97);
    return;
  }
  destroyRecord(static_cast<CBlackbodyTable*>(*slot));
  *slot = nullptr;
}
