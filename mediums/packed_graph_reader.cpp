// Reading a packed medium-graph file (".vlx1sh") back into medium graphs.
#include "mediums/packed_graph_reader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "mediums/mediums.h"

using namespace dravcore;
using namespace dravcore::mediums;

namespace vlxmi {

namespace {

// A cursor over one blob: every take checks the bytes left first and copies (the items
// after the header are not aligned).
struct cursor_t {
  // The bytes of one graph blob and their count; `at` never passes `size`, so `size - at` below
  // cannot wrap.
  const uint8_t* bytes;
  size_t size;
  size_t at = 0;
  int depth = 0;
  // One counter for the whole file, shared by all six graph cursors, so kMaxPackedNodes limits the
  // records of the file, not of one graph.
  int64_t* nodes;
  // The file's field list: a name met again returns the grid already made for it, so nodes naming
  // one field share one grid.
  fieldList_t* fields;

  bool take(void* out, size_t n) {
    // Written as `n > size - at` rather than `at + n > size`, so a huge length read from the file
    // cannot overflow the sum.
    if (n > size - at) return false;
    std::memcpy(out, bytes + at, n);
    at += n;
    return true;
  }
  bool u64(uint64_t& v) { return take(&v, 8); }
  bool f32(float& v) { return take(&v, 4); }
  // A name: u64 n, n bytes; the characters before the first NUL (at most 2047 of them).
  // n = 0 is the empty name.
  bool name(std::shared_ptr<fieldGrid_t>& field) {
    uint64_t n = 0;
    // The declared length must fit in the bytes left. The cursor always skips all n bytes, even
    // after an early NUL: n = 5 over "abc\0\0" gives "abc" and moves on by 5.
    if (!u64(n) || n > size - at) return false;
    const char* text = reinterpret_cast<const char*>(bytes + at);
    size_t len = 0;
    while (len < n && text[len] != '\0') ++len;
    // Longer names are cut to 2047 characters so the copy fits the stack buffer with its NUL.
    if (len > static_cast<size_t>(kMaxPackedNameLength)) len = static_cast<size_t>(kMaxPackedNameLength);
    char buffer[kMaxPackedNameLength + 1];
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    at += n;
    field = fieldNamed(*fields, buffer);
    return field != nullptr;
  }
  // Depth is raised before the check, and leave() always lowers it, so the two stay balanced even
  // when entering fails. The root record is depth 1, and the 65th nested record fails. When the
  // depth check fails, the node counter is left untouched.
  bool enter() { return ++depth <= kMaxPackedDepth && ++*nodes <= kMaxPackedNodes; }
  void leave() { --depth; }
};

// Owns a node until it is handed to its parent.
template <class B>
using owned_t = std::unique_ptr<B, mediumDeleter_t>;

mdScalarBase_t* readScalar(cursor_t& c);
mdVectorBase_t* readVector(cursor_t& c);

// The table's multiplier, low and high, then `count` raw floats copied straight into `entries`,
// which must hold that many.
bool readTable(cursor_t& c, float& multiplier, float& low, float& high, float* entries, int64_t count) {
  if (!c.f32(multiplier) || !c.f32(low) || !c.f32(high)) return false;
  return c.take(entries, static_cast<size_t>(count) * 4);
}

// Reads one record: its kind, the kind's payload, then its inputs in file order. Null on a short
// read, a rejected value or a kind with no case. An input already read is held by owned_t, so a
// later failure destroys it. Its deleter also runs when the case returns after create.
mdScalarBase_t* readScalarNode(cursor_t& c) {
  uint64_t kind = 0;
  if (!c.u64(kind)) return nullptr;
  switch (kind) {
    case kScalarNull: return create<mdScalarNull_t>();
    case kScalarConstant: {
      float v;
      return c.f32(v) ? create<mdScalarConstant_t>(v) : nullptr;
    }
    case kFieldSingle: {
      float m;
      std::shared_ptr<fieldGrid_t> f;
      if (!c.f32(m) || !c.name(f)) return nullptr;
      return create<mdFieldSingle_t>(f, m);
    }
    case kScalarLUTFilter: {
      CScalarGradient t;
      float m;
      if (!t.resize(kPackedTableEntries)) return nullptr;
      if (!readTable(c, m, t.low, t.high, t.entries.data, kPackedTableEntries)) return nullptr;
      owned_t<mdScalarBase_t> in(readScalar(c));
      return in ? create<mdScalarLUTFilter>(in.get(), t, m) : nullptr;
    }
    case kScalarMath: {
      float w;
      uint64_t op;
      if (!c.f32(w) || !c.u64(op)) return nullptr;
      owned_t<mdScalarBase_t> a(readScalar(c));
      if (!a) return nullptr;
      owned_t<mdScalarBase_t> b(readScalar(c));
      return b ? create<mdScalarMath>(a.get(), b.get(), w, op) : nullptr;
    }
    case kScalarUnaryMath: {
      float p;
      uint64_t op;
      if (!c.f32(p) || !c.u64(op)) return nullptr;
      owned_t<mdScalarBase_t> a(readScalar(c));
      return a ? create<mdScalarUnaryMath>(a.get(), p, op) : nullptr;
    }
    case kVector2Scalar: {
      uint64_t channel;
      // Only channels 0, 1 and 2 are accepted.
      if (!c.u64(channel) || channel > 2) return nullptr;
      owned_t<mdVectorBase_t> in(readVector(c));
      return in ? create<mdVector2Scalar>(in.get(), channel) : nullptr;
    }
    case kNoiseScalar: {
      noiseParams_t p;
      uint64_t seed, octaves;
      if (!c.u64(p.type) || !c.u64(seed) || !c.u64(octaves)) return nullptr;
      // The count is taken as a signed 64-bit value and must fit in int32: all-ones bytes read as
      // -1 and pass. The seed keeps only its low 32 bits.
      const int64_t oct = static_cast<int64_t>(octaves);
      if (oct < INT32_MIN || oct > INT32_MAX) return nullptr;
      p.seed = static_cast<int32_t>(static_cast<uint32_t>(seed));
      p.octaves = static_cast<int32_t>(oct);
      if (!c.f32(p.minimum) || !c.f32(p.maximum) || !c.f32(p.w) || !c.f32(p.frequency.x) || !c.f32(p.frequency.y) ||
          !c.f32(p.frequency.z) || !c.f32(p.gain) || !c.f32(p.lacunarity))
        return nullptr;
      warnOctaveCap("PackedVolumeShader", p.octaves, p.gain);
      owned_t<mdVectorBase_t> coords(readVector(c));
      return coords ? create<mdNoiseScalar_t>(p, coords.get()) : nullptr;
    }
    // A null here fails every record above it. A null root fails the whole file with kReadError.
    default:  // light maps (5, 6) and unknown kinds
      return nullptr;
  }
}

mdVectorBase_t* readVectorNode(cursor_t& c) {
  uint64_t kind = 0;
  if (!c.u64(kind)) return nullptr;
  switch (kind) {
    case kVectorNull: return create<mdVectorNull_t>();
    case kVectorConstant: {
      float r, g, b;
      if (!c.f32(r) || !c.f32(g) || !c.f32(b)) return nullptr;
      return create<mdVectorConstant_t>(r, g, b);
    }
    case k1FieldToRGB: {
      float r, g, b;
      std::shared_ptr<fieldGrid_t> f;
      if (!c.f32(r) || !c.f32(g) || !c.f32(b) || !c.name(f)) return nullptr;
      return create<md1FieldtoRGB_t>(f, vec3_t<float>(r, g, b));
    }
    case k3FieldToRGB: {
      std::shared_ptr<fieldGrid_t> r, g, b;
      if (!c.name(r) || !c.name(g) || !c.name(b)) return nullptr;
      return create<md3FieldtoRGB_t>(r, g, b);
    }
    case kRGBLUTFilter: {
      CColorGradient t;
      float m;
      // The table is made 128 entries long and zeroed first. Then 128 * 3 floats are read straight
      // over it, which needs each entry to be three packed floats, x first.
      if (!t.fill(kPackedTableEntries, vec3_t<float>(0.0f))) return nullptr;
      static_assert(sizeof(vec3_t<float>) == 12, "packed colour entries");
      if (!readTable(c, m, t.lo, t.hi, &t.colours.data[0].x, kPackedTableEntries * 3)) return nullptr;
      owned_t<mdScalarBase_t> in(readScalar(c));
      return in ? create<mdRGBLUTFilter>(in.get(), t, m) : nullptr;
    }
    case k1Scalar2Vector: {
      owned_t<mdScalarBase_t> in(readScalar(c));
      return in ? create<md1Scalar2Vector>(in.get()) : nullptr;
    }
    case k3Scalar2Vector: {
      owned_t<mdScalarBase_t> r(readScalar(c));
      if (!r) return nullptr;
      owned_t<mdScalarBase_t> g(readScalar(c));
      if (!g) return nullptr;
      owned_t<mdScalarBase_t> b(readScalar(c));
      return b ? create<md3Scalar2Vector>(r.get(), g.get(), b.get()) : nullptr;
    }
    case kVectorScalarMath: {
      float w;
      uint64_t op;
      if (!c.f32(w) || !c.u64(op)) return nullptr;
      owned_t<mdVectorBase_t> a(readVector(c));
      if (!a) return nullptr;
      owned_t<mdScalarBase_t> b(readScalar(c));
      return b ? create<mdVectorScalarMath>(a.get(), b.get(), w, op) : nullptr;
    }
    case kBlackbody: {
      // The five floats are read in file order and passed to the constructor in that order.
      float v[5];
      for (float& x : v)
        if (!c.f32(x)) return nullptr;
      owned_t<mdScalarBase_t> in(readScalar(c));
      return in ? create<mdBlackbody>(in.get(), v[0], v[1], v[2], v[3], v[4]) : nullptr;
    }
    case kVectorMath: {
      float w;
      uint64_t op;
      if (!c.f32(w) || !c.u64(op)) return nullptr;
      owned_t<mdVectorBase_t> a(readVector(c));
      if (!a) return nullptr;
      owned_t<mdVectorBase_t> b(readVector(c));
      return b ? create<mdVectorMath>(a.get(), b.get(), w, op) : nullptr;
    }
    case kVectorUtility: {
      uint64_t mode;
      return c.u64(mode) ? create<mdVectorUtility_t>(mode) : nullptr;
    }
    default: return nullptr;
  }
}

// Pairs enter() with leave() around one record so nesting depth is counted per path, not per file.
mdScalarBase_t* readScalar(cursor_t& c) {
  mdScalarBase_t* m = c.enter() ? readScalarNode(c) : nullptr;
  c.leave();
  return m;
}

mdVectorBase_t* readVector(cursor_t& c) {
  mdVectorBase_t* m = c.enter() ? readVectorNode(c) : nullptr;
  c.leave();
  return m;
}

// Header and blob lengths on the whole file.
struct fileCursor_t {
  // The header and blob lengths over the whole file, with the same bounded take as cursor_t.
  const uint8_t* bytes;
  size_t size;
  size_t at = 0;
  bool take(void* out, size_t n) {
    if (n > size - at) return false;
    std::memcpy(out, bytes + at, n);
    at += n;
    return true;
  }
  // A blob: its length checked against the bytes left; returns its start.
  bool blob(const uint8_t*& start, size_t& n) {
    uint64_t len = 0;
    // The 8-byte length must fit in the bytes left. A zero length is accepted and gives an empty
    // blob.
    if (!take(&len, 8) || len > size - at) return false;
    start = bytes + at;
    n = static_cast<size_t>(len);
    at += n;
    return true;
  }
};

}  // namespace

// Scans the list in order and returns the first grid with this name. Otherwise it makes a new
// named grid in aligned memory, freed through deleteFieldGrid, and appends it. Null when the
// memory or the append fails.
std::shared_ptr<fieldGrid_t> fieldNamed(fieldList_t& fields, const char* name) {
  for (const auto& f : fields)
    if (std::strcmp(f->name, name) == 0) return f;
  void* p = alignedAlloc(sizeof(fieldGrid_t));
  if (!p) return nullptr;
  fieldGrid_t* field = new (p) fieldGrid_t();
  field->setName(name);
  std::shared_ptr<fieldGrid_t> shared;
  try {
    shared = std::shared_ptr<fieldGrid_t>(field, [](fieldGrid_t* g) { deleteFieldGrid(g); });
    fields.push_back(shared);
  } catch (...) {
    return nullptr;
  }
  return shared;
}

// Drops every field grid and gives each of the six roots a fresh colour Null.
void packedGraphs_t::resetToNull() {
  fields.clear();
  for (auto& r : roots) r.reset(create<mdVectorNull_t>());
}

// Clears the previous contents first, so nothing from an earlier read survives a failure.
packedRead_t parsePackedGraphs(const uint8_t* bytes, size_t size, packedGraphs_t& out, const std::string& path) {
  for (auto& r : out.roots) r.reset();
  out.fields.clear();
  fileCursor_t file{bytes, size};
  uint64_t magic = 0;
  // A short file or a wrong magic number is reported as kInvalidType, before any other check.
  if (!file.take(&magic, 8) || magic != kPackedMagic) {
    out.resetToNull();
    return packedRead_t::kInvalidType;
  }
  const uint8_t* blob = nullptr;
  size_t n = 0;
  // The header is read straight into `out`. The path blob must hold at least one byte, and its
  // last byte must be NUL. The template keeps the characters before the first NUL: "a\0b\0" gives
  // "a".
  bool ok = file.take(&out.mode, 8) && file.take(&out.smearScale, 4) && file.take(&out.smearOffset, 4) &&
            file.take(&out.smearSpacing, 4) && file.blob(blob, n) && n >= 1 && blob[n - 1] == '\0';
  if (ok) out.pathTemplate.assign(reinterpret_cast<const char*>(blob), strnlen(reinterpret_cast<const char*>(blob), n));
  int64_t nodes = 0;
  for (int g = 0; ok && g < kPackedGraphs; ++g) {
    ok = file.blob(blob, n);
    if (!ok) break;
    if (n == 0) {  // a graph its writer could not write: a colour Null
      std::string line("[WARNING][PackedVolumeShader]: The ");
      line.append(kPackedGraphNames[g]).append(" graph is empty, read as a Null graph! ").append(path);
      logWarning(line.c_str());
      out.roots[g].reset(create<mdVectorNull_t>());
      ok = out.roots[g] != nullptr;
      continue;
    }
    // Each graph starts at offset 0 and depth 0 of its own blob but shares the node counter and
    // the field list. Bytes left after a graph's root are not checked.
    cursor_t c{blob, n, 0, 0, &nodes, &out.fields};
    out.roots[g].reset(readVector(c));
    ok = out.roots[g] != nullptr;
  }
  // Any failed graph turns all six into Nulls, including those already read.
  if (!ok) {
    out.resetToNull();
    return packedRead_t::kReadError;
  }
  // Validity is checked only once all six roots are read. Here every root is non-null, since `ok`
  // held.
  for (const auto& r : out.roots) {
    if (!r->isValid()) {
      out.resetToNull();
      return packedRead_t::kInvalidMedium;
    }
  }
  return packedRead_t::kOk;
}

packedRead_t readVolumeShaderFile(const std::string& path, packedGraphs_t& out) {
  auto report = [&](const char* message, packedRead_t result) {
    std::string line("[ERROR]");
    line.append(message).append(path);
    logError(line.c_str());
    return result;
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    out.resetToNull();
    return report("[PackedVolumeShader]: Unable to open volumeShader file! ", packedRead_t::kReadError);
  }
  GArray<uint8_t> bytes;
  // Only a regular file has a size to read (a folder opens, but its "size" is no length).
  struct stat st;
  // Only a regular file is sized. The size comes from ftell after seeking to the end.
  bool readOk = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && std::fseek(f, 0, SEEK_END) == 0;
  const long size = readOk ? std::ftell(f) : -1;
  // resize(0) is accepted for an empty file, which skips fread and then fails the magic check as
  // kInvalidType.
  readOk = readOk && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0 && bytes.resize(size);
  if (readOk && size > 0) readOk = std::fread(bytes.data, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  std::fclose(f);
  if (!readOk) {
    out.resetToNull();
    return report("[PackedVolumeShader]: Error during reading file! ", packedRead_t::kReadError);
  }
  // Each failure gets its own error line here, besides any warning the parse logged. kOk passes
  // without a line.
  const packedRead_t r = parsePackedGraphs(bytes.data, static_cast<size_t>(bytes.size), out, path);
  switch (r) {
    case packedRead_t::kInvalidType: return report("[PackedVolumeShader]: Invalid file type! ", r);
    case packedRead_t::kReadError: return report("[PackedVolumeShader]: Error during reading file! ", r);
    case packedRead_t::kInvalidMedium: return report("[PackedVolumeShader]: Some of mediums are invalid! ", r);
    default: return r;
  }
}

}  // namespace vlxmi
