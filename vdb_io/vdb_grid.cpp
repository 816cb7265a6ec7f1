// Dense fields as OpenVDB float grids, and OpenVDB files of such grids written.
#include "vdb_io/vdb_grid.h"

#include <algorithm>
#include <atomic>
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
#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/temporary_file.h"
#include "core_system/thread_pool.h"
#include "math/field_limits.h"
#include "vdb_io/vdb_failsafe.h"
#include "vdb_io/vdb_index_space.h"

namespace dravcore {
namespace {

// Boundaries of the runs of a field axis's indices first .. first + n - 1 whose grid coordinates
// origin + i lie in one leaf (8 coordinates): first, the first index of each further run, and
// first + n.
std::vector<int64_t> leafRuns(int64_t first, int64_t n, int64_t origin) {
  std::vector<int64_t> runs{first};
  for (int64_t i = first + 1; i < first + n; ++i)
    if (((origin + i) & 7) == 0) runs.push_back(i);
  runs.push_back(first + n);
  return runs;
}

// True when a voxel of the field outside `box` (null: no box) is active.
bool activeOutside(const CDataField3D<float>& field, const gridBoxOfField_t* inside) {
  const fieldTopology_t& t = field.topology;
  const gridBoxOfField_t box = inside ? *inside : gridBoxOfField_t{openvdb::Coord(0), openvdb::Coord(-1), {0, 0, 0}};
  const int64_t end[3] = {box.first[0] + (box.hi[0] - box.lo[0]) + 1, box.first[1] + (box.hi[1] - box.lo[1]) + 1,
                          box.first[2] + (box.hi[2] - box.lo[2]) + 1};
  for (int64_t k = 0; k < t.nz; ++k)
    for (int64_t j = 0; j < t.ny; ++j) {
      const float* row = field.data.data + t.slice * k + t.nx * j;
      const bool rowInside = k >= box.first[2] && k < end[2] && j >= box.first[1] && j < end[1];
      for (int64_t i = 0; i < t.nx; ++i)
        if ((!rowInside || i < box.first[0] || i >= end[0]) && std::fabs(row[i]) >= kVdbActiveCut) return true;
    }
  return false;
}

// The active values of a grid sampled through its map that no voxel of the field (voxel size s)
// takes: a value is taken when a field voxel whose centre lies within its grid voxel's extent
// samples its coordinate by the sampled rule (vdb_index_space.h), as the copy does. Leaves are
// counted on the library's thread pool; -1 when it cannot run.
int64_t untakenValues(const openvdb::FloatGrid& grid, float s, const fieldTopology_t& t) {
  const openvdb::math::Transform& xf = grid.transform();
  // For a linear map the extent lies at the same offsets from every voxel's centre.
  const bool linear = xf.isLinear();
  openvdb::Vec3d reachLo, reachHi;
  if (linear) {
    gridVoxelReach(xf, s, openvdb::Vec3d(0.0), reachLo, reachHi);
    const openvdb::Vec3d centre = xf.indexToWorld(openvdb::Vec3d(0.0)) / double(s);
    reachLo -= centre;
    reachHi -= centre;
  }
  auto takes = [&](int64_t n0, int64_t n1, int64_t n2, const openvdb::Coord& c) {
    if (n0 < t.ox || n1 < t.oy || n2 < t.oz || n0 >= t.ox + t.nx || n1 >= t.oy + t.ny || n2 >= t.oz + t.nz)
      return false;
    openvdb::Coord k;
    return sampledCoordOf(xf, openvdb::Vec3d(sampledPosition(n0, s), sampledPosition(n1, s), sampledPosition(n2, s)),
                          k) &&
           k == c;
  };
  auto taken = [&](const openvdb::Coord& c) {
    openvdb::Vec3d lo, hi;
    if (linear) {
      const openvdb::Vec3d centre = xf.indexToWorld(c) / double(s);
      lo = centre + reachLo;
      hi = centre + reachHi;
    } else {
      gridVoxelReach(xf, s, c.asVec3d(), lo, hi);
    }
    for (int64_t n2 = int64_t(std::ceil(lo[2])); n2 <= int64_t(std::floor(hi[2])); ++n2)
      for (int64_t n1 = int64_t(std::ceil(lo[1])); n1 <= int64_t(std::floor(hi[1])); ++n1)
        for (int64_t n0 = int64_t(std::ceil(lo[0])); n0 <= int64_t(std::floor(hi[0])); ++n0)
          if (takes(n0, n1, n2, c)) return true;
    return false;
  };

  using leaf_t = openvdb::FloatTree::LeafNodeType;
  std::vector<const leaf_t*> leaves;
  runVdbWork([&] { grid.tree().getNodes(leaves); });
  std::atomic<int64_t> untaken{0};
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  const bool counted = pool.runOnAllThreads([&] {
    pool.parallelFor(0, int64_t(leaves.size()), 16, [&](int64_t& first, int64_t& last) {
      int64_t n = 0;
      for (int64_t l = first; l < last; ++l)
        for (auto it = leaves[size_t(l)]->cbeginValueOn(); it; ++it) n += !taken(it.getCoord());
      untaken.fetch_add(n, std::memory_order_relaxed);
    });
  });
  if (!counted) return -1;
  // Active tiles above the leaves, voxel by voxel.
  openvdb::FloatTree::ValueOnCIter tile = grid.tree().cbeginValueOn();
  tile.setMaxDepth(openvdb::FloatTree::ValueOnCIter::LEAF_DEPTH - 1);
  int64_t inTiles = 0;
  for (; tile; ++tile) {
    const openvdb::CoordBBox box = tile.getBoundingBox();
    for (auto c = box.begin(); c; ++c) inTiles += !taken(*c);
  }
  return untaken.load() + inTiles;
}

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

openvdb::FloatGrid::Ptr fieldToFloatGrid(const CDataField3D<float>& field, const text_t& gridName,
                                         const std::string& path) {
  const fieldTopology_t& t = field.topology;
  openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(newQuietFloatTree(0.0f));
  grid->setGridClass(openvdb::GRID_FOG_VOLUME);
  grid->setName(gridName.str());
  grid->setTransform(fieldTransform(field));
  if (field.empty()) return grid;

  // Field voxel i of an axis goes to grid coordinate origin + i. A field whose coordinates leave
  // 32 bits is written where they have them, and refused when a voxel beyond is active.
  gridBoxOfField_t box;
  const bool some = gridBoxOfField(field, box);
  if (!box.whole && activeOutside(field, some ? &box : nullptr)) {
    const std::string reason = "field voxel outside the 32-bit grid index range";
    const std::string text = path.empty() ? reason : "could not write " + path + " (" + reason + ")";
    OPENVDB_THROW(openvdb::ValueError, text);
  }
  if (!some) return grid;

  // The field is cut into blocks that each fill one leaf (runs of indices whose grid coordinates
  // share a leaf's 8 per axis). Every participant of the thread pool builds
  // the leaves of whole z layers of blocks into a tree of its own, and the trees, which share
  // no leaf, are merged into the grid. Inside a block the voxels are visited z outermost,
  // then y, then x, as a serial build would.
  using leaf_t = openvdb::FloatTree::LeafNodeType;
  const std::vector<int64_t> xRuns = leafRuns(box.first[0], box.hi[0] - box.lo[0] + 1, t.ox),
                             yRuns = leafRuns(box.first[1], box.hi[1] - box.lo[1] + 1, t.oy),
                             zRuns = leafRuns(box.first[2], box.hi[2] - box.lo[2] + 1, t.oz);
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
              const openvdb::Coord c(int32_t(t.ox + i), int32_t(t.oy + j), int32_t(t.oz + k));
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
  // The grid's placement (vdb_index_space.h): a transform that cannot be used is refused, as is a
  // voxel size no field holds, whatever the grid holds (the field would otherwise be emptied as if
  // the grid were); so is a grid the field cannot place, before anything is allocated.
  const openvdb::math::Transform& xf = grid.transform();
  const gridInField_t placed = placeGridInField(grid, origin);
  if (placed.active.empty()) {
    field.reset(false);
    return true;
  }
  requireFieldPlacement(grid, origin, placed.field.placed, placed.field.farthest);
  const vdbGridLattice_t& lattice = placed.lattice;
  const float s = placed.voxel;

  // The field's new grid: its own storage is reused when the grid is unchanged, otherwise the
  // values go into a new field that is swapped in once complete.
  const voxelBounds_t& b = placed.field.bounds;
  if (!gridWithinLimit(b, "[ReadVDB]")) return false;
  const int64_t dims[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
  const fieldTopology_t& cur = field.topology;
  const bool sameGrid = !field.empty() && cur.voxel == s && cur.ox == b.lo[0] && cur.oy == b.lo[1] &&
                        cur.oz == b.lo[2] && cur.nx == dims[0] && cur.ny == dims[1] && cur.nz == dims[2] &&
                        field.data.size == cur.count;
  if (!sameGrid && !memoryEstimate_t().add(1, gridVoxelCount(b), int64_t(sizeof(float))).check("[ReadVDB]"))
    return false;
  CDataField3D<float> fresh;
  if (!sameGrid && (!fresh.resize(s, b.lo, dims, 3) || fresh.empty())) return false;
  CDataField3D<float>& target = sameGrid ? field : fresh;
  const fieldTopology_t t = target.topology;
  const int64_t n[3] = {t.nx, t.ny, t.nz}, fieldOrigin[3] = {t.ox, t.oy, t.oz};

  // The lattice rule: the grid coordinate of each field index along each world axis (whose grid
  // index axis is axis[a]). The sampled rule: the world position of each field index.
  const bool perAxis = lattice.perAxis;
  std::vector<axisCoords_t> axes;
  int axis[3] = {0, 1, 2};
  std::vector<double> world[3];
  for (int a = 0; a < 3; ++a) {
    if (perAxis) {
      const latticeAxis_t L = latticeAxisOf(lattice, a, s);
      axis[a] = L.axis;
      axes.emplace_back(L, n[a], fieldOrigin[a]);
      continue;
    }
    world[a].resize(static_cast<size_t>(n[a]));
    for (int64_t i = 0; i < n[a]; ++i) world[a][i] = sampledPosition(fieldOrigin[a] + i, s);
  }

  auto copySlice = [&](const openvdb::FloatGrid::ConstUnsafeAccessor& acc, int64_t k) {
    for (int64_t j = 0; j < t.ny; ++j) {
      float* row = target.data.data + t.slice * k + t.nx * j;
      if (perAxis) {
        const axisCoords_t &cx = axes[0], &cy = axes[1], &cz = axes[2];
        if (!cy.valid[j] || !cz.valid[k]) {
          for (int64_t i = 0; i < t.nx; ++i) row[i] = 0.0f;
          continue;
        }
        openvdb::Coord c;
        c[axis[1]] = cy.coord[j];
        c[axis[2]] = cz.coord[k];
        for (int64_t i = 0; i < t.nx; ++i) {
          c[axis[0]] = cx.coord[i];
          row[i] = cx.valid[i] ? acc.getValue(c) : 0.0f;
        }
        continue;
      }
      openvdb::Coord c;
      for (int64_t i = 0; i < t.nx; ++i)
        row[i] = sampledCoordOf(xf, openvdb::Vec3d(world[0][i], world[1][j], world[2][k]), c) ? acc.getValue(c) : 0.0f;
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
  if (!perAxis) {
    const int64_t untaken = untakenValues(grid, s, field.topology);
    if (untaken > 0)
      logWarning(("[WARNING][ReadVDB]: " + vdbGridOfFile(grid, origin) +
                  " is sampled through its map: " + std::to_string(untaken) + " of its " +
                  std::to_string(grid.activeVoxelCount()) + " values are taken by no field voxel")
                     .c_str());
  }
  return true;
}

std::string farGridOnRead(const openvdb::FloatGrid& grid, const std::string& path) {
  const vdbGridOrigin_t origin{path, grid.getName()};
  try {
    const gridInField_t placed = placeGridInField(grid, origin);
    return placed.active.empty() || placed.field.placed ? std::string()
                                                        : farGridText(grid, origin, placed.field.farthest);
  } catch (const openvdb::ValueError&) {
    return {};
  }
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
