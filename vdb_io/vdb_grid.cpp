// Dense fields as OpenVDB float grids, and OpenVDB files of such grids written.
#include "vdb_io/vdb_grid.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <vector>

#include "core_system/binary_file.h"
#include "core_system/memory_budget.h"
#include "core_system/temporary_file.h"
#include "core_system/thread_pool.h"
#include "math/field_limits.h"
#include "vdb_io/vdb_coords.h"
#include "vdb_io/vdb_failsafe.h"

namespace dravcore {
namespace {

// The index offset floor(0.5 - t / s) between a lattice of spacing s > 0 translated by t and
// the lattice of the same spacing through 0, computed exactly: the signs of (d - 0.5) * s + t and
// (d + 0.5) * s + t are those of the exact values (one rounding each), so a translation of
// exactly half a voxel is a tie whatever the spacing, and goes up. False when the offset is
// beyond any grid coordinate.
bool latticeOffset(double t, double s, int64_t& offset) {
  const double estimate = std::floor(0.5 - t / s);
  if (!(std::fabs(estimate) < 0x1p52)) return false;
  double d = estimate;
  while (std::fma(d - 0.5, s, t) > 0.0) d -= 1.0;
  while (std::fma(d + 0.5, s, t) <= 0.0) d += 1.0;
  offset = static_cast<int64_t>(d);
  return true;
}

// Grid coordinates of the field indices along one axis, for a transform whose
// world-to-index mapping works on each axis alone.
struct axisCoords_t {
  std::vector<int32_t> coord;
  std::vector<uint8_t> valid;

  axisCoords_t(const openvdb::math::Transform& xf, int axis, int64_t n, int64_t origin, float s)
      : coord(static_cast<size_t>(n)), valid(static_cast<size_t>(n)) {
    for (int64_t i = 0; i < n; ++i) {
      openvdb::Vec3d w(0.0);
      w[axis] = worldOf(i, origin, s);
      valid[i] = roundToCoord(xf.worldToIndex(w)[axis], coord[i]) ? 1 : 0;
    }
  }
  // For an axis of a grid of scale and translation alone, read into a field whose voxel size is
  // the grid's finest: see floatGridToField.
  axisCoords_t(const vdbGridLattice_t& lattice, int axis, int64_t n, int64_t origin)
      : coord(static_cast<size_t>(n)), valid(static_cast<size_t>(n)) {
    const double finest = lattice.finest();
    const float fieldVoxel = static_cast<float>(finest);
    const double scale = lattice.scale[axis], translation = lattice.translation[axis];
    int64_t offset = 0;
    if (static_cast<float>(std::fabs(scale)) == fieldVoxel) {
      const int64_t sign = scale < 0.0 ? -1 : 1;
      const bool known = latticeOffset(double(sign) * translation, std::fabs(scale), offset);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t c = sign * (i + origin) + offset;
        valid[i] = known && c >= INT32_MIN && c <= INT32_MAX ? 1 : 0;
        coord[i] = valid[i] ? static_cast<int32_t>(c) : 0;
      }
      return;
    }
    // The grid index of each field voxel's centre, rounded half up. A centre within a millionth of
    // a grid voxel below a half lies on the boundary (the double error of a decimal lattice put it
    // there) and goes up like the rest, so that every grid voxel covers as many field voxels.
    constexpr double kOnBoundary = 1e-6;
    for (int64_t i = 0; i < n; ++i)
      valid[i] = roundToCoord((double(i + origin) * finest - translation) / scale + kOnBoundary, coord[i]) ? 1 : 0;
  }
  bool allValid() const {
    for (uint8_t v : valid)
      if (!v) return false;
    return true;
  }
  // Boundaries of the runs of indices whose coordinates lie in one leaf (8 coordinates):
  // 0, the first index of each further run, and n. The coordinates grow with the index.
  std::vector<int64_t> leafRuns() const {
    std::vector<int64_t> runs{0};
    for (size_t i = 1; i < coord.size(); ++i)
      if ((coord[i] >> 3) != (coord[i - 1] >> 3)) runs.push_back(static_cast<int64_t>(i));
    runs.push_back(static_cast<int64_t>(coord.size()));
    return runs;
  }
};

// Writes with OpenVDB's archive format, random-access offsets included, to a stream whose
// state is checked afterwards.
class CVdbArchiveWriter : public openvdb::io::Archive {
 public:
  void writeTo(std::ostream& os, const openvdb::GridCPtrVec& grids) const {
    write(os, grids, /*seekable=*/true, openvdb::MetaMap());
  }
};

// An output stream buffer over a file open for writing, with the seeks OpenVDB's archive writer
// makes to fill in grid offsets. The file keeps why a write failed (its writeFailure()).
class CFileStreamBuffer : public std::streambuf {
 public:
  explicit CFileStreamBuffer(CBinaryFile& file) : m_file(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return m_file.writeBytes(&byte, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return n > 0 && m_file.writeBytes(s, static_cast<uint64_t>(n)) ? n : 0;
  }
  int sync() override { return m_file.flush() ? 0 : -1; }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    std::FILE* f = m_file.handle();
    if (f && dir == std::ios_base::cur && off == 0) return pos_type(static_cast<off_type>(::ftello(f)));
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    if (!f || ::fseeko(f, static_cast<off_t>(off), whence) != 0) return pos_type(off_type(-1));
    return pos_type(static_cast<off_type>(::ftello(f)));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  CBinaryFile& m_file;
};

}  // namespace

openvdb::FloatGrid::Ptr fieldToFloatGrid(const CDataField3D<float>& field, const text_t& gridName) {
  const fieldTopology_t& t = field.topology;
  openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(newQuietFloatTree(0.0f));
  grid->setGridClass(openvdb::GRID_FOG_VOLUME);
  grid->setName(gridName.str());
  grid->setTransform(fieldTransform(field));
  if (field.empty()) return grid;

  const openvdb::math::Transform& xf = grid->transform();
  const axisCoords_t cx(xf, 0, t.nx, t.ox, t.voxel);
  const axisCoords_t cy(xf, 1, t.ny, t.oy, t.voxel);
  const axisCoords_t cz(xf, 2, t.nz, t.oz, t.voxel);

  // A voxel without a grid coordinate is reported from a serial build, voxel by voxel.
  if (!cx.allValid() || !cy.allValid() || !cz.allValid()) {
    openvdb::FloatGrid::UnsafeAccessor acc = grid->getUnsafeAccessor();
    for (int64_t k = 0; k < t.nz; ++k)
      for (int64_t j = 0; j < t.ny; ++j)
        for (int64_t i = 0; i < t.nx; ++i) {
          const float v = field.data.data[t.slice * k + t.nx * j + i];
          if (!(std::fabs(v) >= kVdbActiveCut)) continue;
          if (!cx.valid[i] || !cy.valid[j] || !cz.valid[k])
            OPENVDB_THROW(openvdb::ValueError, "field voxel outside the 32-bit grid index range");
          acc.setValue(openvdb::Coord(cx.coord[i], cy.coord[j], cz.coord[k]), v);
        }
    return grid;
  }

  // Otherwise the field is cut into blocks that each fill one leaf (runs of indices whose
  // grid coordinates share a leaf's 8 per axis). Every participant of the thread pool builds
  // the leaves of whole z layers of blocks into a tree of its own, and the trees, which share
  // no leaf, are merged into the grid. Inside a block the voxels are visited z outermost,
  // then y, then x, as a serial build would.
  using leaf_t = openvdb::FloatTree::LeafNodeType;
  const std::vector<int64_t> xRuns = cx.leafRuns(), yRuns = cy.leafRuns(), zRuns = cz.leafRuns();
  auto buildLayer = [&](openvdb::FloatTree& tree, size_t zb) {
    for (size_t yb = 0; yb + 1 < yRuns.size(); ++yb)
      for (size_t xb = 0; xb + 1 < xRuns.size(); ++xb) {
        std::unique_ptr<leaf_t> leaf;
        for (int64_t k = zRuns[zb]; k < zRuns[zb + 1]; ++k)
          for (int64_t j = yRuns[yb]; j < yRuns[yb + 1]; ++j) {
            const float* row = field.data.data + t.slice * k + t.nx * j;
            for (int64_t i = xRuns[xb]; i < xRuns[xb + 1]; ++i) {
              const float v = row[i];
              if (!(std::fabs(v) >= kVdbActiveCut)) continue;
              const openvdb::Coord c(cx.coord[i], cy.coord[j], cz.coord[k]);
              if (!leaf) leaf = std::make_unique<leaf_t>(c, 0.0f, false);
              leaf->setValueOn(leaf_t::coordToOffset(c), v);
            }
          }
        if (leaf) {
          tree.addLeaf(leaf.get());
          leaf.release();
        }
      }
  };
  // A participant that runs out of memory stops every participant at its next layer; the
  // partial trees are then freed (without allocating) and the failure thrown on this thread.
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  std::vector<openvdb::FloatTree::Ptr> trees(static_cast<size_t>(pool.workerCount() + 1));
  const int64_t layers = static_cast<int64_t>(zRuns.size()) - 1;
  std::atomic<bool> outOfMemory{false};
  const bool built = pool.runOnAllThreads([&] {
    openvdb::FloatTree::Ptr tree;
    try {
      tree = newQuietFloatTree(0.0f);
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true, std::memory_order_relaxed);
    }
    pool.parallelFor(0, layers, 1, [&](int64_t& first, int64_t& last) {
      for (int64_t zb = first; zb < last && tree && !outOfMemory.load(std::memory_order_relaxed); ++zb) try {
          buildLayer(*tree, static_cast<size_t>(zb));
        } catch (const std::bad_alloc&) {
          outOfMemory.store(true, std::memory_order_relaxed);
        }
    });
    trees[static_cast<size_t>(pool.currentWorkerIndex())] = std::move(tree);
  });
  if (!built || outOfMemory.load()) throw std::bad_alloc();
  runVdbWork([&] {
    for (auto& tree : trees)
      if (tree) grid->tree().merge(*tree);
  });
  return grid;
}

bool floatGridToField(const openvdb::FloatGrid& grid, CDataField3D<float>& field, const vdbGridOrigin_t& origin) {
  // A transform that cannot be used is refused, as is a voxel size no field holds, whatever the
  // grid holds: the field would otherwise be emptied as if the grid were.
  const openvdb::math::Transform& xf = grid.transform();
  const vdbGridLattice_t lattice = requireUsableTransform(grid, origin);
  const float s = requireFieldVoxelSize(grid, origin, lattice);

  openvdb::CoordBBox box;
  runVdbWork([&] { box = grid.evalActiveVoxelBoundingBox(); });
  if (box.empty()) {
    field.reset(false);
    return true;
  }

  // World box of the active voxels (all eight corners, so any linear map gives a true box).
  vec3_t<float> lo{FLT_MAX, FLT_MAX, FLT_MAX}, hi{-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (int c = 0; c < 8; ++c) {
    const openvdb::Coord corner((c & 1) ? box.max().x() : box.min().x(), (c & 2) ? box.max().y() : box.min().y(),
                                (c & 4) ? box.max().z() : box.min().z());
    const openvdb::Vec3d w = xf.indexToWorld(corner);
    for (int a = 0; a < 3; ++a) {
      const float f = static_cast<float>(w[a]);
      lo[a] = std::fmin(lo[a], f);
      hi[a] = std::fmax(hi[a], f);
    }
  }
  const float pad = 4.1f * s;
  for (int a = 0; a < 3; ++a) {
    lo[a] -= pad;
    hi[a] += pad;
  }

  // The field's new grid; its own storage is reused when the grid is unchanged, otherwise
  // the values go into a new field that is swapped in once complete.
  voxelBounds_t b;
  if (!boxToVoxelBounds(s, lo, hi, b) || !gridWithinLimit(b, "[ReadVDB]")) return false;
  const fieldTopology_t& cur = field.topology;
  const bool sameGrid = !field.empty() && cur.voxel == s && cur.ox == b.lo[0] && cur.oy == b.lo[1] &&
                        cur.oz == b.lo[2] && cur.nx == b.hi[0] - b.lo[0] && cur.ny == b.hi[1] - b.lo[1] &&
                        cur.nz == b.hi[2] - b.lo[2] && field.data.size == cur.count;
  if (!sameGrid && !memoryEstimate_t().add(1, gridVoxelCount(b), int64_t(sizeof(float))).check("[ReadVDB]"))
    return false;
  CDataField3D<float> fresh;
  if (!sameGrid && (!fresh.resizeToBox(s, lo, hi, false, nullptr) || fresh.empty())) return false;
  CDataField3D<float>& target = sameGrid ? field : fresh;
  const fieldTopology_t t = target.topology;

  const bool aligned = lattice.axisAligned;
  std::vector<axisCoords_t> axes;
  if (aligned) {
    axes.emplace_back(lattice, 0, t.nx, t.ox);
    axes.emplace_back(lattice, 1, t.ny, t.oy);
    axes.emplace_back(lattice, 2, t.nz, t.oz);
  }

  auto copySlice = [&](const openvdb::FloatGrid::ConstUnsafeAccessor& acc, int64_t k) {
    for (int64_t j = 0; j < t.ny; ++j) {
      float* row = target.data.data + t.slice * k + t.nx * j;
      if (aligned) {
        const axisCoords_t &cx = axes[0], &cy = axes[1], &cz = axes[2];
        if (!cy.valid[j] || !cz.valid[k]) {
          for (int64_t i = 0; i < t.nx; ++i) row[i] = 0.0f;
          continue;
        }
        for (int64_t i = 0; i < t.nx; ++i)
          row[i] = cx.valid[i] ? acc.getValue(openvdb::Coord(cx.coord[i], cy.coord[j], cz.coord[k])) : 0.0f;
        continue;
      }
      for (int64_t i = 0; i < t.nx; ++i) {
        const openvdb::Vec3d w =
            xf.worldToIndex(openvdb::Vec3d(worldOf(i, t.ox, s), worldOf(j, t.oy, s), worldOf(k, t.oz, s)));
        int32_t c[3];
        const bool valid = roundToCoord(w[0], c[0]) && roundToCoord(w[1], c[1]) && roundToCoord(w[2], c[2]);
        row[i] = valid ? acc.getValue(openvdb::Coord(c[0], c[1], c[2])) : 0.0f;
      }
    }
  };

  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  const bool copied = pool.runOnAllThreads([&] {
    const openvdb::FloatGrid::ConstUnsafeAccessor acc = grid.getConstUnsafeAccessor();
    pool.parallelFor(0, t.nz, 1, [&](int64_t& first, int64_t& last) {
      for (int64_t k = first; k < last; ++k) copySlice(acc, k);
    });
  });
  if (!copied) return false;
  if (!sameGrid) CDataField3D<float>::swap(field, fresh);
  return true;
}

namespace {

void writeVdbFileOnce(const std::string& path, const openvdb::GridCPtrVec& grids) {
  CTemporaryFile temporary;  // removed unless committed, whatever is thrown
  std::FILE* stream = temporary.create(path);
  CBinaryFile file;  // closed with its owner, whatever is thrown
  if (!file.adoptWrite(stream, temporary.path().c_str()))
    OPENVDB_THROW(openvdb::IoError, temporary.failure().text("could not open " + path + " for writing"));
  CFileStreamBuffer buffer(file);
  std::ostream os(&buffer);
  CVdbArchiveWriter writer;
  writer.setCompression(kVdbFileCompression);
  writer.writeTo(os, grids);
  const bool written = os.flush().good();
  if (!file.close() || !written) OPENVDB_THROW(openvdb::IoError, file.writeFailure().text("could not write " + path));
  if (!temporary.commit()) OPENVDB_THROW(openvdb::IoError, temporary.failure().text("could not replace " + path));
}

}  // namespace

void writeVdbFile(const std::string& path, const openvdb::GridCPtrVec& grids) {
  runVdbWork([&] { writeVdbFileOnce(path, grids); });
}

}  // namespace dravcore
