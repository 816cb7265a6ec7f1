// Writing the six colour graphs of a frame as a packed medium-graph file (".vlx1sh").
#include "mediums/medium_packer.h"

#include <cstring>
#include <string>

#include "core_system/logging.h"
#include "core_system/text.h"
#include "mediums/mediums.h"

namespace dravcore {
namespace mediums {

namespace {

// Grows the buffer to the larger of the needed size and twice the current capacity, so a run of
// small appends reallocates only now and then. For example, size 10, capacity 16 and n 8 need 18,
// so it reserves 16 more for a capacity of 32. A zero-length append returns true without touching
// the buffer; any failure returns false before anything is copied.
bool appendBytes(byteBuffer_t& out, const void* bytes, int64_t n) {
  const int64_t at = out.size;
  if (n == 0) return true;
  const int64_t need = at + n > 2 * out.capacity ? at + n : 2 * out.capacity;
  if (out.capacity < at + n && !out.reserve(need - out.capacity)) return false;
  if (!out.resize(at + n)) return false;
  std::memcpy(out.data + at, bytes, static_cast<size_t>(n));
  return true;
}

// Fails when the field is gone. It copies at most kMaxPackedNameLength bytes and ends them with a
// terminator, so a name that fills every byte is cut to that length rather than running past it.
bool fieldName(byteBuffer_t& out, const fieldRef_t& ref) {
  const std::shared_ptr<fieldGrid_t> field = ref.ref.lock();
  if (!field) return false;
  char name[kMaxPackedNameLength + 1];
  std::memcpy(name, field->name, kMaxPackedNameLength);
  name[kMaxPackedNameLength] = '\0';
  return appendText(out, name);
}

// Returns false so a switch default can hand it straight back as the record's result.
bool unknownKind(const char* family, uint64_t kind) {
  text_t line("[MediumPacker]: Unknown ");
  line.append(family).append(" medium kind ");
  line.append(std::to_string(kind).c_str());
  logError(line);
  return false;
}

// A null or invalid medium fails the record before its kind is read.
bool invalid() {
  logWarning("[MediumPacker]: Invalid medium!");
  return false;
}

// Writes the records of one tree; every record counts against the nesting and record
// limits the reader applies, so what is written here can be read back.
struct packer_t {
  byteBuffer_t& out;
  int64_t recordsLeft;  // records this tree may still use
  int depth = 0;

  // Each record is bracketed by enter and leave. The && chain stops at the first failure and
  // carries false up through every enclosing record to the root.
  bool scalar(const mdScalarBase_t* m) { return enter() && scalarRecord(m) && leave(); }
  bool vector(const mdVectorBase_t* m) { return enter() && vectorRecord(m) && leave(); }

 private:
  // The depth check comes before the record budget, and a record spends its budget before its
  // children do. For example, with recordsLeft at 1, the root takes that record, and its first
  // child's enter then finds 0 and fails.
  bool enter() {
    if (depth == kMaxPackedDepth) {
      text_t line("[MediumPacker]: Medium graph nested deeper than ");
      line.append(std::to_string(kMaxPackedDepth).c_str()).append(" records!");
      logError(line);
      return false;
    }
    if (recordsLeft == 0) {
      text_t line("[MediumPacker]: Medium graphs hold more than ");
      line.append(std::to_string(kMaxPackedNodes).c_str()).append(" records!");
      logError(line);
      return false;
    }
    ++depth;
    --recordsLeft;
    return true;
  }
  // Returns true only so it can close the && chain in scalar() and vector().
  bool leave() {
    --depth;
    return true;
  }
  bool scalarRecord(const mdScalarBase_t* m);
  bool vectorRecord(const mdVectorBase_t* m);
};

}  // namespace

// Both write the value's raw bytes in host order: 8 bytes for a u64 and 4 for a float.
bool appendU64(byteBuffer_t& out, uint64_t v) { return appendBytes(out, &v, 8); }
bool appendF32(byteBuffer_t& out, float v) { return appendBytes(out, &v, 4); }

// The length counts the terminator, so "abc" is written as the u64 4 followed by the four bytes
// 'a', 'b', 'c' and NUL, 12 bytes in all.
bool appendText(byteBuffer_t& out, const char* text) {
  const int64_t n = static_cast<int64_t>(std::strlen(text)) + 1;
  return appendU64(out, static_cast<uint64_t>(n)) && appendBytes(out, text, n);
}

// An empty blob writes only its size of 0, because appendBytes returns true for zero bytes.
bool appendBlob(byteBuffer_t& out, const byteBuffer_t& blob) {
  return appendU64(out, static_cast<uint64_t>(blob.size)) && appendBytes(out, blob.data, blob.size);
}

bool packer_t::scalarRecord(const mdScalarBase_t* m) {
  if (!m || !m->isValid()) return invalid();
  const uint64_t kind = m->kind();
  switch (kind) {
    case kScalarNull:
    // A light map is written as a Null record, so its kind never reaches the file.
    case kShadowmap:  // a light map is rebuilt by no reader: written as a Null
      return appendU64(out, kScalarNull);
    case kScalarConstant:
      return appendU64(out, kind) && appendF32(out, static_cast<const mdScalarConstant_t*>(m)->value());
    // It is written as a single-field record with multiplier 1, which names the result map in
    // place of the medium.
    case kMultipleScattering:  // a reader of its result map, which is exported under that name
      return appendU64(out, kFieldSingle) && appendF32(out, 1.0f) &&
             fieldName(out, static_cast<const mdMultipleScattering*>(m)->resultMap());
    case kFieldSingle: {
      auto* f = static_cast<const mdFieldSingle_t*>(m);
      return appendU64(out, kind) && appendF32(out, f->multiplier()) && fieldName(out, f->field());
    }
    case kScalarLUTFilter: {
      auto* f = static_cast<const mdScalarLUTFilter*>(m);
      const CScalarGradient& t = f->table();
      if (!appendU64(out, kind) || !appendF32(out, f->multiplier()) || !appendF32(out, t.low) ||
          !appendF32(out, t.high))
        return false;
      // The table always takes exactly kPackedTableEntries floats. A shorter table is padded with
      // 0, and entries past that count are not written.
      for (int64_t k = 0; k < kPackedTableEntries; ++k)
        if (!appendF32(out, k < t.entries.size ? t.entries[k] : 0.0f)) return false;
      return scalar(f->input());
    }
    case kScalarMath: {
      auto* f = static_cast<const mdScalarMath*>(m);
      // The operands are written as separate subtrees, so one medium used as both operands is
      // written twice and counts twice against the record budget.
      return appendU64(out, kind) && appendF32(out, f->weight()) && appendU64(out, f->operation()) &&
             scalar(f->inputA()) && scalar(f->inputB());
    }
    case kScalarUnaryMath: {
      auto* f = static_cast<const mdScalarUnaryMath*>(m);
      return appendU64(out, kind) && appendF32(out, f->parameter()) && appendU64(out, f->operation()) &&
             scalar(f->input());
    }
    case kVector2Scalar: {
      auto* f = static_cast<const mdVector2Scalar*>(m);
      return appendU64(out, kind) && appendU64(out, f->channel()) && vector(f->input());
    }
    case kNoiseScalar: {
      auto* f = static_cast<const mdNoiseScalar_t*>(m);
      const noiseParams_t& p = f->params();
      // Seed and octaves are widened through int64_t, so a negative value is sign-extended into
      // the u64.
      return appendU64(out, kind) && appendU64(out, p.type) &&
             appendU64(out, static_cast<uint64_t>(static_cast<int64_t>(p.seed))) &&
             appendU64(out, static_cast<uint64_t>(static_cast<int64_t>(p.octaves))) && appendF32(out, p.minimum) &&
             appendF32(out, p.maximum) && appendF32(out, p.w) && appendF32(out, p.frequency.x) &&
             appendF32(out, p.frequency.y) && appendF32(out, p.frequency.z) && appendF32(out, p.gain) &&
             appendF32(out, p.lacunarity) && vector(f->coordinates());
    }
    // This includes the memo kinds, which are never packed.
    default: return unknownKind("scalar", kind);
  }
}

bool packer_t::vectorRecord(const mdVectorBase_t* m) {
  if (!m || !m->isValid()) return invalid();
  const uint64_t kind = m->kind();
  switch (kind) {
    case kVectorNull: return appendU64(out, kind);
    case kVectorConstant: {
      const vec3_t<float> c = static_cast<const mdVectorConstant_t*>(m)->colour();
      return appendU64(out, kind) && appendF32(out, c.x) && appendF32(out, c.y) && appendF32(out, c.z);
    }
    case k1FieldToRGB: {
      auto* f = static_cast<const md1FieldtoRGB_t*>(m);
      const vec3_t<float> c = f->colour();
      return appendU64(out, kind) && appendF32(out, c.x) && appendF32(out, c.y) && appendF32(out, c.z) &&
             fieldName(out, f->field());
    }
    case k3FieldToRGB: {
      auto* f = static_cast<const md3FieldtoRGB_t*>(m);
      return appendU64(out, kind) && fieldName(out, f->field(0)) && fieldName(out, f->field(1)) &&
             fieldName(out, f->field(2));
    }
    case kRGBLUTFilter: {
      auto* f = static_cast<const mdRGBLUTFilter*>(m);
      const CColorGradient& t = f->table();
      if (!appendU64(out, kind) || !appendF32(out, f->multiplier()) || !appendF32(out, t.lo) || !appendF32(out, t.hi))
        return false;
      // Each place is written as three floats, with a black colour past the table's end.
      for (int64_t k = 0; k < kPackedTableEntries; ++k) {
        const vec3_t<float> c = k < t.colours.size ? t.colours[k] : vec3_t<float>(0.0f);
        if (!appendF32(out, c.x) || !appendF32(out, c.y) || !appendF32(out, c.z)) return false;
      }
      return scalar(f->input());
    }
    case k1Scalar2Vector: return appendU64(out, kind) && scalar(static_cast<const md1Scalar2Vector*>(m)->input());
    case k3Scalar2Vector: {
      auto* f = static_cast<const md3Scalar2Vector*>(m);
      return appendU64(out, kind) && scalar(f->input(0)) && scalar(f->input(1)) && scalar(f->input(2));
    }
    case kVectorScalarMath: {
      auto* f = static_cast<const mdVectorScalarMath*>(m);
      return appendU64(out, kind) && appendF32(out, f->weight()) && appendU64(out, f->operation()) &&
             vector(f->inputA()) && scalar(f->inputB());
    }
    case kBlackbody: {
      auto* f = static_cast<const mdBlackbody*>(m);
      return appendU64(out, kind) && appendF32(out, f->low()) && appendF32(out, f->high()) &&
             appendF32(out, f->gamma()) && appendF32(out, f->blend()) && appendF32(out, f->multiplier()) &&
             scalar(f->input());
    }
    case kVectorMath: {
      auto* f = static_cast<const mdVectorMath*>(m);
      return appendU64(out, kind) && appendF32(out, f->weight()) && appendU64(out, f->operation()) &&
             vector(f->inputA()) && vector(f->inputB());
    }
    // Only the mode is written, because this record has no inputs.
    case kVectorUtility:
      return appendU64(out, kind) && appendU64(out, static_cast<const mdVectorUtility_t*>(m)->mode());
    default: return unknownKind("colour", kind);
  }
}

// Each call gets the whole record budget to itself, unlike the graphs of buildPackedFile.
bool packScalarMedium(byteBuffer_t& out, const mdScalarBase_t* medium) {
  packer_t packer{out, kMaxPackedNodes};
  return packer.scalar(medium);
}

bool packVectorMedium(byteBuffer_t& out, const mdVectorBase_t* medium) {
  packer_t packer{out, kMaxPackedNodes};
  return packer.vector(medium);
}

namespace {

// One graph's blob with at most `records` records (`used` of them): a colour Null for a
// null root or a tree that cannot be written whole.
bool packGraphWithin(byteBuffer_t& out, const mdVectorBase_t* root, int64_t records, int64_t& used) {
  // The buffer is cleared first, so the blob holds only this graph. used starts at 1 for the Null
  // fallback.
  out.resize(0);
  used = 1;
  if (root) {
    packer_t packer{out, records};
    if (packer.vector(root)) {
      // The records this tree actually took out of the budget it was given.
      used = records - packer.recordsLeft;
      return true;
    }
    // A partial tree is dropped so that only the Null remains.
    out.resize(0);
  }
  // A Null is written in both cases. The result is true only for a null root; a root that failed
  // to pack gives false even though its Null was written. If the Null itself cannot be appended,
  // the buffer stays empty.
  return appendU64(out, kVectorNull) && !root;
}

}  // namespace

// The names are in the same order as the graph indices of buildPackedFile.
const char* const kPackedGraphNames[kPackedGraphs] = {"Emission", "EyeAbs",     "LhtAbs",
                                                      "Scatt",    "Mscattered", "Velocity"};

bool buildPackedFile(byteBuffer_t& out, const packedHeader_t& header, const char* pathTemplate,
                     const mdVectorBase_t* const graphs[kPackedGraphs]) {
  out.resize(0);
  // The header is the magic, the mode, three smear floats and the path template text. A failed
  // header write leaves ok false, but the graphs are still appended.
  bool ok = appendU64(out, kPackedMagic) && appendU64(out, header.mode) && appendF32(out, header.smearScale) &&
            appendF32(out, header.smearOffset) && appendF32(out, header.smearSpacing) && appendText(out, pathTemplate);
  byteBuffer_t graph;
  int64_t recordsUsed = 0;
  for (int g = 0; g < kPackedGraphs; ++g) {
    // The reader counts the records of the whole file; each later graph keeps one for a Null
    const int64_t records = kMaxPackedNodes - recordsUsed - (kPackedGraphs - 1 - g);
    int64_t used = 0;
    if (!packGraphWithin(graph, graphs[g], records, used)) {
      // An empty graph buffer means even the Null failed, so the file is abandoned.
      if (graph.size == 0) return false;  // not even the Null could be had
      text_t line("[MediumPacker]: Unable to pack the ");
      line.append(kPackedGraphNames[g]).append(" graph, written as a Null graph!");
      logError(line);
      // The file stays complete and readable with a Null in this place, but the call reports
      // failure.
      ok = false;
    }
    // This counts the fallback Null's single record too, so later budgets stay within the reader's
    // limit.
    recordsUsed += used;
    if (!appendBlob(out, graph)) return false;
  }
  return ok;
}

}  // namespace mediums
}  // namespace dravcore
