// VLX_GeometryToSDF: the triangle meshes on "Trimesh" as one SDF stream, with the mesh's
// vertex velocity ("velocity") and named per-point attributes on every pool. The mesh is
// voxelized again only when its triangles, attributes or the parameters change, or the time
// goes back.
#include <cmath>
#include <new>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "math/clamp.h"
#include "math/field3d.h"
#include "math/field_limits.h"
#include "math/field_voxel_size.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/geo_to_solid.h"

using namespace XSI;
using dravcore::geoAttrRecord_t;
using dravcore::geoInput_t;
using dravcore::geoToSolidCache_t;
using dravcore::triangle_t;
using dravcore::vec3_t;

namespace {

using namespace vlx::geometryToSdfPorts;
// Init, Evaluate and Term all pass this same record, so the cache is created, fetched and
// destroyed under one name.
const vlx::nodeLife_t kLife{"GeoToSolid", vlx::kFatalTextsSilentInit, vlx::kKeepPoolOnTerm};
// Port group numbers: group A joins the scalar and vector value and name ports, and group B joins
// the three per-point value ports (direct velocity, scalar values, vector values).
constexpr uint32_t kGroupA = 2000, kGroupB = 2001;

// Returns the first value, or 0 when the port delivers none. readParams then clamps that 0, so an
// empty voxel-size port ends up at the smallest allowed voxel.
float readFloat(const ICENodeContext& ctx, uint32_t port) {
  CDataArray<float> a(ctx, port);
  return a.GetCount() > 0 ? a[0] : 0.0f;
}

// Only the structure is kept; the type and context that GetPortInfo also fills are dropped.
// readInput compares the result against StructArray.
uint32_t portStructure(const ICENodeContext& ctx, uint32_t port) {
  uint32_t type = 0, structure = 0, context = 0;
  ctx.GetPortInfo(port, type, structure, context);
  return structure;
}

// Reads the direct velocity and the named per-point attributes into `in` (one value per point
// of `P`); false after its line when they are refused.
bool readAttributes(const ICENodeContext& ctx, uint32_t P, geoInput_t& in) {
  CDataArray<CVector3f> direct(ctx, kDirectVelocity);
  CDataArray2D<float> scalarValues(ctx, kScalarValues);
  CDataArray2D<CString> scalarNames(ctx, kScalarNames);
  CDataArray2D<CVector3f> vectorValues(ctx, kVectorValues);
  CDataArray2D<CString> vectorNames(ctx, kVectorNames);
  // A constant array passes whatever its count; otherwise there must be one entry per point. For
  // example, a 100-point mesh accepts a single constant velocity or exactly 100 of them, but not
  // 99.
  if ((!direct.IsConstant() && direct.GetCount() != P) ||
      (!scalarValues.IsConstant() && scalarValues.GetCount() != P) ||
      (!vectorValues.IsConstant() && vectorValues.GetCount() != P)) {
    dravcore::logError("[Node:GeoToSolid]: Invalid points count in attribute data!");
    return false;
  }
  // Names are taken from sub-array 0 only. An empty name port gives an empty view, so nS or nV is
  // 0 and no named records are made.
  const CDataArrayView<CString> sNames =
      scalarNames.GetCount() > 0 ? scalarNames.GetSubArray(0) : CDataArrayView<CString>();
  const CDataArrayView<CString> vNames =
      vectorNames.GetCount() > 0 ? vectorNames.GetSubArray(0) : CDataArrayView<CString>();
  const uint32_t nS = sNames.GetCount(), nV = vNames.GetCount();

  bool memory = true;
  // The std::vector resizes can throw bad_alloc, while the records' values.resize reports failure
  // by returning false. Both kinds of failure end in the same error line below.
  try {
    in.scalars.resize(nS);
    // Slot 0 is kept for the direct vertex velocity, and named vectors are shifted up by one. With
    // nV = 2, slot 0 is "velocity" and slots 1 and 2 hold the two named vectors.
    in.vectors.resize(nV + 1);
  } catch (const std::bad_alloc&) {
    memory = false;
  }
  if (memory) {
    in.vectors[0].name = "velocity";
    for (uint32_t k = 0; k < nV; ++k) in.vectors[k + 1].name = vNames[k].GetAsciiString();
    for (uint32_t k = 0; k < nS; ++k) in.scalars[k].name = sNames[k].GetAsciiString();
    // Once memory is false, the && stops every later resize.
    for (auto& r : in.vectors) memory = memory && r.values.resize(P);
    for (auto& r : in.scalars) memory = memory && r.values.resize(P);
  }
  if (!memory) {
    dravcore::logError("[Node:GeoToSolid]: Unable to allocate aux memory for geometry processing!");
    return false;
  }
  for (uint32_t p = 0; p < P; ++p) {
    // With no direct velocity connected, slot 0's values are left exactly as the resize made them.
    if (direct.GetCount() > 0) {
      const CVector3f& d = direct[direct.IsConstant() ? 0 : p];
      in.vectors[0].values[p] = vec3_t<float>(d.GetX(), d.GetY(), d.GetZ());
    }
    if (vectorValues.GetCount() > 0) {
      // A constant port gives every point sub-array 0, and a per-point port gives point p
      // sub-array p. Each sub-array must hold exactly one entry per name.
      const CDataArrayView<CVector3f> sub = vectorValues.GetSubArray(vectorValues.IsConstant() ? 0 : p);
      if (sub.GetCount() != nV) {
        dravcore::logError("[Node:GeoToSolid]: Invalid vector3float attribute elements count!");
        return false;
      }
      for (uint32_t j = 0; j < nV; ++j)
        in.vectors[j + 1].values[p] = vec3_t<float>(sub[j].GetX(), sub[j].GetY(), sub[j].GetZ());
    } else if (nV != 0) {
      dravcore::logError("[Node:GeoToSolid]: Invalid vector3float attribute elements count!");
      return false;
    }
    if (scalarValues.GetCount() > 0) {
      const CDataArrayView<float> sub = scalarValues.GetSubArray(scalarValues.IsConstant() ? 0 : p);
      if (sub.GetCount() != nS) {
        dravcore::logError("[Node:GeoToSolid]: Invalid scalar attribute elements count!");
        return false;
      }
      for (uint32_t j = 0; j < nS; ++j) in.scalars[j].values[p] = sub[j];
    } else if (nS != 0) {
      dravcore::logError("[Node:GeoToSolid]: Invalid scalar attribute elements count!");
      return false;
    }
  }
  return true;
}

// Reads the mesh's triangles in world space and their point indices into `in`; false after
// its line when they are refused.
bool readTriangles(const CICEGeometry& geo, uint32_t P, geoInput_t& in) {
  CMatrix4f M;
  CLongArray indices;
  CDoubleArray points;
  geo.GetTransformation(M);
  geo.GetTrianglePointIndices(indices);
  geo.GetPointPositions(points);
  const uint32_t T = geo.GetTriangleCount();
  // The buffers are indexed as three indices per triangle and three doubles per point, so both
  // must be at least that long before the loop reads them.
  if (indices.GetCount() < 3 * T || points.GetCount() < 3 * P) {
    dravcore::logError("[Node:GeoToSolid]: Invalid triangle point indices!");
    return false;
  }
  if (!in.triangles.resize(T) || !in.pointIndices.resize(int64_t(3) * T)) {
    dravcore::logError("[Node:GeoToSolid]: Unable to allocate aux memory for geometry processing!");
    return false;
  }
  bool identity = true;
  // The comparison is exact, so only a true identity skips the transform and its division.
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 4; ++c) identity = identity && M[r][c] == (r == c ? 1.0f : 0.0f);
  for (uint32_t t = 0; t < T; ++t)
    for (int c = 0; c < 3; ++c) {
      const int32_t i = indices[3 * t + c];
      // Any index outside 0 .. P-1 refuses the whole mesh. Repeated indices are accepted.
      if (i < 0 || static_cast<uint32_t>(i) >= P) {
        dravcore::logError("[Node:GeoToSolid]: Invalid triangle point indices!");
        return false;
      }
      in.pointIndices[3 * t + c] = i;
      const float x = static_cast<float>(points[3 * i]), y = static_cast<float>(points[3 * i + 1]),
                  z = static_cast<float>(points[3 * i + 2]);
      vec3_t<float>& out = in.triangles[t].v[c];
      if (identity) {
        out = vec3_t<float>(x, y, z);
      } else {
        // The point is treated as the row (x, y, z, 1) times M, with column 3 giving w. For a
        // matrix that is the identity apart from a translation in row 3, w is 1 and the point is
        // simply shifted. A w of 0 makes the result infinite or NaN, which the check below
        // refuses.
        const float w = y * M[1][3] + x * M[0][3] + z * M[2][3] + M[3][3];
        const float rw = 1.0f / w;
        out = vec3_t<float>((y * M[1][0] + x * M[0][0] + z * M[2][0] + M[3][0]) * rw,
                            (y * M[1][1] + x * M[0][1] + z * M[2][1] + M[3][1]) * rw,
                            (y * M[1][2] + x * M[0][2] + z * M[2][2] + M[3][2]) * rw);
      }
      if (!std::isfinite(out.x) || !std::isfinite(out.y) || !std::isfinite(out.z)) {
        dravcore::logError("[Node:GeoToSolid]: Geometry has points that are not finite numbers!");
        return false;
      }
    }
  return true;
}

// The voxelizer's parameters from their ports, clamped (a value that is not a finite number or
// a voxel size that is not positive is reported).
void readParams(const ICENodeContext& ctx, dravcore::geoToSolidParams_t& p) {
  // Lower bounds applied here: voxel size at the field's smallest voxel, both bands at 2.1 voxels,
  // proximity scale at 1, collision offset at 0. The multiplier is not clamped.
  const float voxel = readFloat(ctx, kVoxelSize), exactBand = readFloat(ctx, kExactBand),
              proxyBand = readFloat(ctx, kProxyBand), proximityScale = readFloat(ctx, kProximityScale),
              collisionOffset = readFloat(ctx, kCollisionOffset);
  p.velocityMultiplier = readFloat(ctx, kVelocityMultiplier);
  // The parameters are clamped into their ranges (NaN to the lower end), but not silently
  // where the value makes no sense at all.
  if (vlx::warnNotFinite("[Node:GeoToSolid]", {{"Voxelsize", voxel},
                                               {"ExactBandwidthInVoxels", exactBand},
                                               {"ProxyBandwidthInVoxels", proxyBand},
                                               {"ProximityScale", proximityScale},
                                               {"CollisionZoneOffsetInVoxels", collisionOffset},
                                               {"VelocityMultiplier", p.velocityMultiplier}}) &&
      !(voxel > 0.0f))
    dravcore::logWarning("[Node:GeoToSolid]: Voxelsize is not positive; 0.001 is used!");
  p.voxel = dravcore::clampTo(voxel, dravcore::kFieldSmallestVoxel, FLT_MAX);
  p.exactBand = dravcore::clampTo(exactBand, 2.1f, FLT_MAX);
  p.proxyBand = dravcore::clampTo(proxyBand, 2.1f, FLT_MAX);
  p.proximityScale = dravcore::clampTo(proximityScale, 1.0f, FLT_MAX);
  p.collisionOffset = dravcore::clampTo(collisionOffset, 0.0f, FLT_MAX);
  // Stored as 0 or 1, not as bool.
  p.autotrack = vlx::readBool(ctx, kAutotrack, false) ? 1 : 0;
  p.closed = vlx::readBool(ctx, kClosedVolume, false) ? 1 : 0;
}

// Reads the mesh and the attribute ports into `in`; false (after its line, if any) when the
// input is refused and the cache must be reset.
bool readInput(const ICENodeContext& ctx, const CICEGeometry& geo, geoInput_t& in) {
  // The two vector ports and the scalar values must report StructArray, while the scalar names
  // only need to pass isArrayPort.
  if (portStructure(ctx, kVectorValues) != StructArray || portStructure(ctx, kVectorNames) != StructArray ||
      portStructure(ctx, kScalarValues) != StructArray || !vlx::isArrayPort(ctx, kScalarNames)) {
    dravcore::logWarning("[Node:GeoToSolid]: Invalid attributes data!");
    return false;
  }
  const uint32_t P = geo.GetPointPositionCount();
  // Parameters are read only after the attributes and the triangles are both accepted. On refusal,
  // in.params stays unread, and the caller resets the cache.
  if (!readAttributes(ctx, P, in) || !readTriangles(geo, P, in)) return false;
  readParams(ctx, in.params);
  return true;
}

}  // namespace

CStatus VLX_GeometryToSDF_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_GeometryToSDF", true);
  const uint32_t N = vlx::kNoGroup;
  vlx::addInputPort(def, kVoxelSize, DataFloat, StructSingle, ContextSingleton, "Voxelsize", CValue(0.5f));
  // The default of 2.0 lies below readParams' 2.1 floor, so an untouched port evaluates as 2.1.
  vlx::addInputPort(def, kExactBand, DataFloat, StructSingle, ContextSingleton, "ExactBandwidthInVoxels", CValue(2.0f));
  vlx::addInputPort(def, kProxyBand, DataFloat, StructSingle, ContextSingleton, "ProxyBandwidthInVoxels",
                    CValue(20.0f));
  vlx::addInputPort(def, kProximityScale, DataFloat, StructSingle, ContextSingleton, "ProximityScale", CValue(4.0f));
  vlx::addInputPort(def, kTrimesh, DataGeometry, StructSingle, ContextSingleton, "Trimesh");
  vlx::addInputPort(def, kClosedVolume, DataBool, StructSingle, ContextSingleton, "ClosedVolume", CValue(true));
  vlx::addInputPort(def, kCollisionOffset, DataFloat, StructSingle, ContextSingleton, "CollisionZoneOffsetInVoxels",
                    CValue(0.0f));
  vlx::addInputPort(def, kAutotrack, DataBool, StructSingle, ContextSingleton, "AutotrackVertexVelocity", CValue(true));
  vlx::addInputPort(def, kVelocityMultiplier, DataFloat, StructSingle, ContextSingleton, "VelocityMultiplier",
                    CValue(1.0f));
  // Per-point port that fills vector record 0 ("velocity").
  vlx::addInputPort(def, kDirectVelocity, DataVector3, StructSingle, ContextPerPoint, "DirectVertexVelocity", CValue(),
                    CValue(), CValue(), N, kGroupB, N);
  vlx::addInputPort(def, kScalarValues, DataFloat, StructAny, ContextPerPoint, "ScalarAttributesValue", CValue(),
                    CValue(), CValue(), kGroupA, kGroupB, N);
  vlx::addInputPort(def, kScalarNames, DataString, StructAny, ContextSingleton, "ScalarAttributesName", CValue(),
                    CValue(), CValue(), kGroupA, N, N);
  vlx::addInputPort(def, kVectorValues, DataVector3, StructAny, ContextPerPoint, "VectorAttributesValue", CValue(),
                    CValue(), CValue(), kGroupA, kGroupB, N);
  vlx::addInputPort(def, kVectorNames, DataString, StructAny, ContextSingleton, "VectorAttributesName", CValue(),
                    CValue(), CValue(), kGroupA, N, N);
  // The only output: the cache's own SDF stream.
  vlx::addCustomOutputPort(def, kOutSdf, vlx::kSdfStreamType, StructSingle, ContextSingleton, "SDF", "SDF");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_GeometryToSDF_Init(CRef& in_ctxt) { return vlx::initState<geoToSolidCache_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_GeometryToSDF_Evaluate(ICENodeContext& in_ctxt) {
  // Evaluation requested for any other output port does nothing.
  if (in_ctxt.GetEvaluatedOutputPortID() != kOutSdf) return CStatus::OK;
  geoToSolidCache_t* cache = vlx::stateOnEval<geoToSolidCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  // The stream is handed out before any check, so every early return below still outputs the
  // cache's stream, whether reset or holding its last result.
  vlx::writeCustomOutput(in_ctxt, &cache->stream);

  const CICEGeometry geo(in_ctxt, kTrimesh, 0);
  const CICEGeometry::Type type = geo.GetGeometryType();
  if (type == CICEGeometry::Group) {
    for (uint32_t i = 0; i < geo.GetSubGeometryCount(); ++i)
      if (geo.GetSubGeometry(i).GetGeometryType() != CICEGeometry::Mesh) return CStatus::OK;  // last SDF kept
  } else if (type != CICEGeometry::Mesh) {
    // Anything other than a mesh or a group clears the stream.
    cache->reset();
    return CStatus::OK;
  }

  geoInput_t in;
  if (!readInput(in_ctxt, geo, in)) {
    cache->reset();
    return CStatus::OK;
  }
  // The distance grid, its triangle records (12 bytes a voxel) and the attributes attached to
  // it over the mesh's box grown by the band, and a closed mesh's coarse proxy grid with its
  // records (held while it is voxelized), before the voxelizer allocates them.
  dravcore::bbox_t<float> box = dravcore::emptyBox();
  // The box is built from every triangle corner. With no triangles it stays empty, and no grid is
  // estimated below.
  for (const dravcore::triangle_t& t : in.triangles)
    for (const dravcore::vec3_t<float>& corner : t.v) dravcore::bboxUnion(box, {corner, corner});
  const float voxel = in.params.voxel;
  // For example, a voxel of 0.5 with exactBand 2.1 grows the box by (2.1 + 3.1) × 0.5 = 2.6 on
  // each side. The proxy gets a further 0.25.
  const dravcore::vec3_t<float> grow((in.params.exactBand + 3.1f) * voxel), half(0.5f * voxel);
  dravcore::voxelBounds_t grid, proxy;
  dravcore::memoryEstimate_t need;
  if (in.triangles.size > 0 && dravcore::boxToVoxelBounds(voxel, box.min - grow, box.max + grow, grid)) {
    // Bytes per voxel are 4 for the distance, plus 8, plus the attribute bytes. A 100 × 100 × 100
    // grid without attributes comes to about 12 MB.
    need.add(1, dravcore::gridVoxelCount(grid), sizeof(float) + 8 + dravcore::geoAttributeBytesPerVoxel(in));
    // The proxy uses a voxel proximityScale times coarser, with an extra half-voxel margin, and is
    // counted only for a closed volume.
    if (in.params.closed && dravcore::boxToVoxelBounds(voxel * in.params.proximityScale, box.min - grow - half,
                                                       box.max + grow + half, proxy, 2))
      need.add(1, dravcore::gridVoxelCount(proxy), sizeof(float) + 8);
  }
  // A failed estimate resets the cache instead of voxelizing.
  if (!need.check("[Node:GeoToSolid]")) {
    cache->reset();
    return CStatus::OK;
  }
  // The time is taken in seconds and passed with the input. geoToSolid compares it with the cached
  // state.
  in.time = in_ctxt.GetTime().GetTime(CTime::Seconds);
  dravcore::geoToSolid(*cache, in);
  return CStatus::OK;
}

// Frees the cache that Init made, under the same kLife record.
VLX_EXPORT CStatus VLX_GeometryToSDF_Term(CRef& in_ctxt) { return vlx::termState<geoToSolidCache_t>(in_ctxt, kLife); }
