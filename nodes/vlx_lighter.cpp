// VLX_Lighter: lights a volume. From an absorption colour medium, a mesh that casts shadows,
// a list of lights and the fields that hold the maps, it builds a colour medium whose value
// is the light arriving at each point: one shadow map per colour channel (or one grey map).
// The mesh's world-space triangles and their KD-tree are kept and rebuilt only when the mesh
// or its transformation changes; lights and mediums are rebuilt on every evaluation. The maps
// are computed when a consumer prepares the graph.
//
// The lights and the occluder are handed to the mediums as one shared geometry that is never
// changed: mediums, and clones of them that consumers keep, go on tracing the geometry they
// were built with after a rebuild or after the node's Term.
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "core_system/garray.h"
#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_limits.h"
#include "math/field_stream.h"
#include "math/field_voxel_size.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using namespace vlx::lighterPorts;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::mediumStream_t;
using dravcore::triangle_t;
using dravcore::vec3_t;
using namespace dravcore::mediums;

namespace {

// The node state.
struct lighterCache_t {
  CDoubleArray points;  // the mesh last built: points, triangle point indices, transformation
  CLongArray indices;
  CMatrix4f transform;
  std::shared_ptr<const lighterOccluder_t> occluder;  // its triangles and tree (null: none)
  lighterGeometryRef_t geometry;                      // the lights and occluder of the last graph
  mediumStream_t stream{mediumStream_t::kColour};

  lighterCache_t() {
    for (uint32_t r = 0; r < 4; ++r)
      for (uint32_t c = 0; c < 4; ++c) transform[r][c] = 0.0f;
  }

  // After a failure: no occluder, no lights, no mesh, so the next evaluation rebuilds.
  void clearGeometry() {
    occluder.reset();
    geometry.reset();
    points.Clear();
    indices.Clear();
  }
};

// The light type of a matrix: m[3][3] truncated toward zero, tested in floating point so that
// NaN and values far outside give no conversion. 0 point, 1 parallel, -1 ignored.
int lightType(float m33) {
  if (m33 > -1.0f && m33 < 1.0f) return 0;
  if (m33 >= 1.0f && m33 < 2.0f) return 1;
  return -1;
}

// The lights of "LightsArray" in element order: position or direction in row 0, colour in row 1.
void readLights(const ICENodeContext& ctx, GArray<lighterLight_t>& pointLights,
                GArray<lighterLight_t>& parallelLights) {
  const CDataArray2D<CMatrix4f> lights(ctx, kPortLights);
  if (lights.GetCount() == 0) return;
  const CDataArrayView<CMatrix4f> list = lights.GetSubArray(0);
  for (uint32_t i = 0; i < list.GetCount(); ++i) {
    const CMatrix4f& m = list[i];
    const int type = lightType(m[3][3]);
    if (type < 0) continue;
    const lighterLight_t light{{m[0][0], m[0][1], m[0][2]}, {m[1][0], m[1][1], m[1][2]}};
    (type == 0 ? pointLights : parallelLights).push_back(light);
  }
}

// (x, y, z, 1) M as a row vector, divided by w.
vec3_t<float> transformPoint(const CMatrix4f& m, float x, float y, float z) {
  const float tx = x * m[0][0] + y * m[1][0] + z * m[2][0] + m[3][0];
  const float ty = x * m[0][1] + y * m[1][1] + z * m[2][1] + m[3][1];
  const float tz = x * m[0][2] + y * m[1][2] + z * m[2][2] + m[3][2];
  const float w = x * m[0][3] + y * m[1][3] + z * m[2][3] + m[3][3];
  const float inv = 1.0f / w;
  return {tx * inv, ty * inv, tz * inv};
}

// Rebuilds the occluder from the mesh. A triangle with a point index outside the point array
// is skipped and counted in a warning; corners that come out non-finite (a transformation
// with w = 0) are left to the tree, which drops them.
bool rebuildOccluder(lighterCache_t& cache, const CDoubleArray& points, const CLongArray& indices,
                     const CMatrix4f& transform) {
  cache.occluder.reset();
  const int64_t count = indices.GetCount() / 3;
  const int64_t pointCount = points.GetCount() / 3;
  GArray<triangle_t> triangles;
  if (!triangles.reserve(count)) {
    cache.clearGeometry();
    dravcore::logError("[Node:Lighter]: Unable to allocate aux memory for geometry processing!");
    return false;
  }
  int64_t skipped = 0;
  for (int64_t t = 0; t < count; ++t) {
    triangle_t tri;
    bool inside = true;
    for (int c = 0; c < 3 && inside; ++c) {
      const int32_t index = indices[static_cast<uint32_t>(3 * t + c)];
      inside = index >= 0 && index < pointCount;
      if (!inside) break;
      const uint32_t p = static_cast<uint32_t>(3 * index);
      tri.v[c] = transformPoint(transform, static_cast<float>(points[p]), static_cast<float>(points[p + 1]),
                                static_cast<float>(points[p + 2]));
    }
    if (inside) triangles.push_back(tri);  // within the reserved capacity
    else ++skipped;
  }
  if (skipped > 0) {
    char line[160];
    std::snprintf(line, sizeof line, "[Node:Lighter]: %lld triangles with point indices outside the mesh were skipped!",
                  static_cast<long long>(skipped));
    dravcore::logWarning(line);
  }
  dravcore::globalThreadPool().resize(0);
  cache.occluder = makeLighterOccluder(triangles);
  if (!cache.occluder) {
    cache.clearGeometry();
    dravcore::logError("[Node:Lighter]: Unable to build acceleration structure for geometry!");
    return false;
  }
  cache.points = points;
  cache.indices = indices;
  cache.transform = transform;
  return true;
}

// The shadow map of one channel over that channel of the absorption; null when memory runs out.
scalarInput_t channelMap(int channel, const mdVectorBase_t* absorption, float voxel, const dravcore::bbox_t<float>& box,
                         const fieldStream_t* lightMap, const fieldStream_t* auxMap,
                         const lighterGeometryRef_t& geometry) {
  const scalarInput_t extract(create<mdVector2Scalar>(absorption, static_cast<uint64_t>(channel)));
  return scalarInput_t(createShadowmap(channel, extract.get(), voxel, box, lightMap->field, auxMap->field, geometry));
}

// Keeps the occluder when the mesh and its transformation are unchanged, takes the two light
// lists (the caller gets empty arrays back), builds the channels' mediums and stamps the
// fields. False after a failure, with the geometry cleared and the previous root kept.
bool buildLighterGeometry(lighterCache_t& cache, bool coloured, GArray<lighterLight_t>& pointLights,
                          GArray<lighterLight_t>& parallelLights, const CDoubleArray& points, const CLongArray& indices,
                          const CMatrix4f& transform, float voxel, const dravcore::bbox_t<float>& box,
                          const mdVectorBase_t* absorption, const GArray<fieldStream_t*>& fields) {
  const bool unchanged = cache.points == points && cache.indices == indices && cache.transform == transform;
  if (!unchanged && !rebuildOccluder(cache, points, indices, transform)) return false;

  cache.geometry = makeLighterGeometry(pointLights, parallelLights, cache.occluder);
  if (!cache.geometry) {
    cache.clearGeometry();
    dravcore::logError("[Node:Lighter]: Unable to allocate aux memory for geometry processing!");
    return false;
  }

  mdVectorBase_t* root = nullptr;
  if (coloured) {
    const scalarInput_t r = channelMap(0, absorption, voxel, box, fields[1], fields[0], cache.geometry);
    const scalarInput_t g = channelMap(1, absorption, voxel, box, fields[2], fields[0], cache.geometry);
    const scalarInput_t b = channelMap(2, absorption, voxel, box, fields[3], fields[0], cache.geometry);
    if (r && g && b) root = create<md3Scalar2Vector>(r.get(), g.get(), b.get());
  } else {
    const scalarInput_t grey = channelMap(0, absorption, voxel, box, fields[1], fields[0], cache.geometry);
    if (grey) root = create<md1Scalar2Vector>(grey.get());
  }
  dravcore::setColourMedium(cache.stream, root);
  for (fieldStream_t* f : fields) f->touch();
  return true;
}

const vlx::nodeLife_t kLife{"Lighter", vlx::kFatalTextsWideTerm, vlx::kStopPoolOnTerm};

// "IntegerParameters" and "ScalarParameters" by position.
enum intParam : uint32_t { kColoured, kIntCount };
enum floatParam : uint32_t { kVoxelSize, kFloatCount };

}  // namespace

CStatus VLX_Lighter_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_Lighter", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addCustomInputPort(def, kPortAbsorption, vlx::kColorMediumType, StructSingle, ContextSingleton,
                          "AbsorptionMedium", "AbsorptionMedium");
  vlx::addInputPort(def, kPortGeometry, DataGeometry, StructSingle, ContextSingleton, "Geometry");
  vlx::addInputPort(def, kPortLights, DataMatrix44, StructAny, ContextSingleton, "LightsArray");
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addCustomOutputPort(def, kPortOut, vlx::kColorMediumType, StructSingle, ContextSingleton, "OutIllminationMedium",
                           "OutIllminationMedium");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_Lighter_Init(CRef& in_ctxt) { return vlx::initState<lighterCache_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_Lighter_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != kPortOut) return CStatus::OK;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars, kPortLights}, kLife.tag)) return CStatus::OK;
  if (vlx::readBool(in_ctxt, kPortBypass, false)) return CStatus::OK;
  auto* cache = vlx::stateOnEval<lighterCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;

  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  if (packs.ints.GetCount() != kIntCount || packs.floats.GetCount() != kFloatCount) return CStatus::OK;
  const bool coloured = packs.ints[kColoured] != 0;

  const GArray<mediumStream_t*> absorptions = vlx::getColorMediumInputs(in_ctxt, kPortAbsorption);
  const mdVectorBase_t* absorption = absorptions.size > 0 ? absorptions[0]->colourRoot() : nullptr;
  if (!absorption) return CStatus::OK;

  const GArray<fieldStream_t*> fields = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (fields.size < (coloured ? 4 : 2)) {
    dravcore::logWarning("[Node:Lighter]: No field to store light map to!");
    return CStatus::OK;
  }
  bool matched = fields[0]->field != nullptr;
  for (int64_t f = 1; f < fields.size && f < 4; ++f)
    matched = fields[f]->field && fields[0]->field && fields[f]->field->matchTopology(*fields[0]->field) && matched;
  if (!matched) {
    dravcore::logError("[Node:Lighter]: Unable to match topology of all fields!");
    return CStatus::OK;
  }

  const float v = packs.floats[kVoxelSize];
  const float voxel = v > dravcore::kFieldSmallestVoxel ? v : dravcore::kFieldSmallestVoxel;  // NaN too
  const dravcore::bbox_t<float> box = absorption->bounds();
  if (!isValidBox(box)) return CStatus::OK;
  // The light maps (one a channel) and the auxiliary map will take the box's grid, aligned to
  // 4 voxels as the maps are.
  dravcore::voxelBounds_t grid;
  if (dravcore::boxToVoxelBounds(voxel, box.min, box.max, grid, 4) &&
      !dravcore::memoryEstimate_t()
           .add(coloured ? 4 : 2, dravcore::gridVoxelCount(grid), sizeof(float))
           .check("[Node:Lighter]")) {
    COutputDataArray<CCustomValue> out(in_ctxt);
    out.SetCustomTypeData(0, nullptr, 0);  // no data: consumers skip it
    return CStatus::OK;
  }

  const CICEGeometry geo(in_ctxt, kPortGeometry, 0);
  CDoubleArray points;
  CLongArray indices;
  CMatrix4f transform;
  geo.GetPointPositions(points);
  geo.GetTrianglePointIndices(indices);
  geo.GetTransformation(transform);

  GArray<lighterLight_t> pointLights, parallelLights;
  readLights(in_ctxt, pointLights, parallelLights);

  if (buildLighterGeometry(*cache, coloured, pointLights, parallelLights, points, indices, transform, voxel, box,
                           absorption, fields)) {
    vlx::writeCustomOutput(in_ctxt, &cache->stream);
  } else {
    COutputDataArray<CCustomValue> out(in_ctxt);
    out.SetCustomTypeData(0, nullptr, 0);  // no data: consumers skip it
  }
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_Lighter_Term(CRef& in_ctxt) {
  return vlx::termState<lighterCache_t>(in_ctxt, kLife, [](lighterCache_t* state) {
    delete state;  // the root goes; clones that consumers keep hold the geometry themselves
  });
}
