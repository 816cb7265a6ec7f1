// CICEGeometry: the geometry on an input port of data type DataGeometry.
#pragma once

#include <cstdint>
#include <memory>

#include "xsi/export.h"
#include "xsi/math.h"
#include "xsi/status.h"

namespace XSI {

class ICENodeContext;
namespace Host {
struct Geometry;
}

// A mesh gives its points in local space (three doubles a point), three point indices a
// triangle, and its transformation (local to world, row vectors, see CMatrix4f).
// A group gives its members through GetSubGeometry (each with its own transformation); its
// own point, triangle and transformation calls give all members' meshes concatenated, already
// in world space (point indices shifted accordingly), with the identity transformation. An
// unconnected port, or one that is not a geometry input, gives type None and no data.
class XSI_API CICEGeometry {
 public:
  enum Type : int32_t { None = 0, Group = 1, Mesh = 2, PointCloud = 3 };

  CICEGeometry() = default;
  CICEGeometry(const ICENodeContext& ctx, uint32_t port, uint32_t instance = 0);

  Type GetGeometryType() const;
  uint32_t GetSubGeometryCount() const;
  CICEGeometry GetSubGeometry(uint32_t index) const;  // outside: type None

  uint32_t GetPointPositionCount() const;
  CStatus GetPointPositions(CDoubleArray& xyz) const;
  uint32_t GetTriangleCount() const;
  CStatus GetTrianglePointIndices(CLongArray& indices) const;
  CStatus GetTransformation(CMatrix4f& localToWorld) const;

  explicit CICEGeometry(std::shared_ptr<const Host::Geometry> geometry);

 private:
  std::shared_ptr<const Host::Geometry> mGeometry;  // as given (members kept for GetSubGeometry)
  std::shared_ptr<const Host::Geometry> mFlat;      // a group flattened to world space
};

}  // namespace XSI
