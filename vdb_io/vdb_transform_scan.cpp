// The scan of a .vdb grid's transform: its type names and the sizes of the maps they name.
#include "vdb_io/vdb_transform_scan.h"

#include <sstream>
#include <string>

#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_formats.h"

namespace dravcore {
namespace {

namespace math = openvdb::math;

// The bytes a map of a registered type `type` reads: as many as it writes (each map reads its
// own fixed-size fields); -1 for a type that is not registered.
int64_t mapBytes(const std::string& type) {
  if (!math::MapRegistry::isRegistered(type)) return -1;
  std::ostringstream out;
  math::MapRegistry::createMap(type)->write(out);
  return int64_t(out.tellp());
}

// A map of the layout before kVdbMapTransformFormat: its type name, then the old transform's index box
// (two coordinates) and matrices (the linear one four, the frustum thirteen and seven doubles).
constexpr int64_t kMatrixBytes = 16 * 8;
constexpr int64_t kLegacyLinearBytes = 24 + 4 * kMatrixBytes;
constexpr int64_t kLegacyFrustumBytes = 24 + 11 * kMatrixBytes + 7 * 8;

}  // namespace

bool scanVdbTransform(CVdbBytes& bytes, uint32_t format) {
  std::string type;
  if (!bytes.string(kLongestVdbTypeName, &type)) return false;
  if (format < kVdbMapTransformFormat) {
    if (type == "LinearTransform") return bytes.skip(kLegacyLinearBytes);
    if (type == "FrustumTransform") return bytes.skip(kLegacyFrustumBytes);
    return false;
  }
  if (type != math::NonlinearFrustumMap::mapType()) return bytes.skip(mapBytes(type));
  // The frustum: its index box (integer coordinates before kVdbDoubleFrustumBoxFormat), taper and depth, then the
  // name and fields of the linear map it wraps.
  const int64_t box = format < kVdbDoubleFrustumBoxFormat ? 6 * 4 : 6 * 8;
  if (!bytes.skip(box + 2 * 8) || !bytes.string(kLongestVdbTypeName, &type)) return false;
  return type != math::NonlinearFrustumMap::mapType() && bytes.skip(mapBytes(type));
}

}  // namespace dravcore
