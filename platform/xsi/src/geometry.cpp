// CICEGeometry over the host's geometry values.
#include "internal.h"

namespace XSI {
namespace {

using Host::Geometry;

// Appends a mesh's points, transformed to world space by its own transformation, and its
// triangles (shifted past the points already there); groups recurse into their members.
void AppendWorld(const Geometry& g, std::vector<double>& points, std::vector<int32_t>& triangles) {
  // Only the members' own transforms are applied; the group's transform is not used.
  if (g.type == CICEGeometry::Group) {
    for (const Geometry& m : g.members) AppendWorld(m, points, triangles);
    return;
  }
  // Any other type, and a mesh without points, contributes nothing.
  if (g.type != CICEGeometry::Mesh || !g.points) return;
  const CMatrix4f& m = g.transform;
  // Index of the first point this mesh adds, e.g. after a 4-point mesh a later mesh's index 0
  // becomes 4.
  auto base = static_cast<int32_t>(points.size() / 3);
  const std::vector<double>& p = *g.points;
  // One or two trailing values that do not form a whole point are skipped.
  for (size_t i = 0; i + 2 < p.size(); i += 3) {
    double x = p[i], y = p[i + 1], z = p[i + 2];
    // Points are row vectors times the matrix: rows 0 to 2 are scaled by x, y and z, row 3 is the
    // translation, and column 3 gives the homogeneous w that each coordinate is divided by.
    double w = x * m[0][3] + y * m[1][3] + z * m[2][3] + m[3][3];
    for (int c = 0; c < 3; ++c)
      points.push_back((x * m[0][c] + y * m[1][c] + z * m[2][c] + m[3][c]) / w);
  }
  // Triangle indices are shifted but not checked against the point count.
  if (g.triangles)
    for (int32_t index : *g.triangles) triangles.push_back(index + base);
}

}  // namespace

// A group is flattened once, here, into mFlat. Point and triangle queries read mFlat, while
// mGeometry still serves the type and the members.
CICEGeometry::CICEGeometry(std::shared_ptr<const Geometry> geometry)
    : mGeometry(std::move(geometry)) {
  if (mGeometry && mGeometry->type == Group) {
    auto flat = std::make_shared<Geometry>();
    std::vector<double> points;
    std::vector<int32_t> triangles;
    AppendWorld(*mGeometry, points, triangles);
    flat->points = std::make_shared<const std::vector<double>>(std::move(points));
    flat->triangles = std::make_shared<const std::vector<int32_t>>(std::move(triangles));
    mFlat = std::move(flat);
  }
}

// Only instance 0 of a geometry input is accepted. Otherwise a fault is recorded and the object
// stays empty, reporting type None.
CICEGeometry::CICEGeometry(const ICENodeContext& ctx, uint32_t port, uint32_t instance) {
  const auto* in = ctx.GetEvalState()->FindInput(port);
  if (instance != 0 || !in || in->desc->dataType != DataGeometry) {
    detail::RecordFault("geometry read from port " + std::to_string(port) + " instance " +
                        std::to_string(instance) + ", which is not a geometry input");
    return;
  }
  *this = CICEGeometry(in->value->geometry);
}

CICEGeometry::Type CICEGeometry::GetGeometryType() const {
  return mGeometry ? static_cast<Type>(mGeometry->type) : None;
}

uint32_t CICEGeometry::GetSubGeometryCount() const {
  return GetGeometryType() == Group ? static_cast<uint32_t>(mGeometry->members.size()) : 0;
}

// An out-of-range index, or a geometry that is not a group, gives an empty geometry.
CICEGeometry CICEGeometry::GetSubGeometry(uint32_t index) const {
  if (index >= GetSubGeometryCount()) return CICEGeometry();
  // Aliasing: the member shares ownership of the whole group.
  return CICEGeometry(std::shared_ptr<const Geometry>(mGeometry, &mGeometry->members[index]));
}

uint32_t CICEGeometry::GetPointPositionCount() const {
  // A flattened group reports its world-space point soup.
  const Geometry* g = mFlat ? mFlat.get() : mGeometry.get();
  return g && g->points ? static_cast<uint32_t>(g->points->size() / 3) : 0;
}

CStatus CICEGeometry::GetPointPositions(CDoubleArray& xyz) const {
  const Geometry* g = mFlat ? mFlat.get() : mGeometry.get();
  xyz.Clear();
  // Fail only when there is no geometry at all; a geometry without points gives OK and an empty
  // array.
  if (!g) return CStatus::Fail;
  if (g->points)
    for (double v : *g->points) xyz.Add(v);
  return CStatus::OK;
}

uint32_t CICEGeometry::GetTriangleCount() const {
  const Geometry* g = mFlat ? mFlat.get() : mGeometry.get();
  return g && g->triangles ? static_cast<uint32_t>(g->triangles->size() / 3) : 0;
}

CStatus CICEGeometry::GetTrianglePointIndices(CLongArray& indices) const {
  const Geometry* g = mFlat ? mFlat.get() : mGeometry.get();
  indices.Clear();
  if (!g) return CStatus::Fail;
  if (g->triangles)
    for (int32_t i : *g->triangles) indices.Add(i);
  return CStatus::OK;
}

// A flattened group reports identity, since its points are already in world space; a mesh reports
// its own transform.
CStatus CICEGeometry::GetTransformation(CMatrix4f& localToWorld) const {
  localToWorld.SetIdentity();
  if (!mGeometry) return CStatus::Fail;
  if (!mFlat) localToWorld = mGeometry->transform;
  return CStatus::OK;
}

}  // namespace XSI
