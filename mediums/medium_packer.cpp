#include "mediums/medium_packer.h"

#include <cstring>
#include <string>

#include "core_system/logging.h"
#include "core_system/text.h"
#include "mediums/mediums.h"

namespace dravcore {
namespace mediums {

namespace {

bool appendBytes(byteBuffer_t& out, const void* bytes, int64_t n) {
  const int64_t at = out.size;
  if (n == 0) return true;
  const int64_t need = at + n > 2 * out.capacity ? at + n : 2 * out.capacity;
  if (out.capacity < at + n && !out.reserve(need - out.capacity)) return false;
  if (!out.resize(at + n)) return false;
  std::memcpy(out.data + at, bytes, static_cast<size_t>(n));
  return true;
}

bool fieldName(byteBuffer_t& out, const fieldRef_t& ref) {
  const std::shared_ptr<fieldGrid_t> field = ref.ref.lock();
  if (!field) return false;
  char name[kMaxPackedNameLength + 1];
  std::memcpy(name, field->name, kMaxPackedNameLength);
  name[kMaxPackedNameLength] = '\0';
  return appendText(out, name);
}

bool unknownKind(const char* family, uint64_t kind) {
  text_t line("[MediumPacker]: Unknown ");
  line.append(family).append(" medium kind ");
  line.append(std::to_string(kind).c_str());
  logError(line);
  return false;
}

bool invalid() {
  logWarning("[MediumPacker]: Invalid medium!");
  return false;
}

}  // namespace

bool appendU64(byteBuffer_t& out, uint64_t v) { return appendBytes(out, &v, 8); }
bool appendF32(byteBuffer_t& out, float v) { return appendBytes(out, &v, 4); }

bool appendText(byteBuffer_t& out, const char* text) {
  const int64_t n = static_cast<int64_t>(std::strlen(text)) + 1;
  return appendU64(out, static_cast<uint64_t>(n)) && appendBytes(out, text, n);
}

bool appendBlob(byteBuffer_t& out, const byteBuffer_t& blob) {
  return appendU64(out, static_cast<uint64_t>(blob.size)) && appendBytes(out, blob.data, blob.size);
}

bool packScalarMedium(byteBuffer_t& out, const mdScalarBase_t* m) {
  if (!m || !m->isValid()) return invalid();
  const uint64_t kind = m->kind();
  switch (kind) {
    case kScalarNull:
    case kShadowmap:  // a light map is rebuilt by no reader: written as a Null
      return appendU64(out, kScalarNull);
    case kScalarConstant:
      return appendU64(out, kind) && appendF32(out, static_cast<const mdScalarConstant_t*>(m)->value());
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
      for (int64_t k = 0; k < kPackedTableEntries; ++k)
        if (!appendF32(out, k < t.entries.size ? t.entries[k] : 0.0f)) return false;
      return packScalarMedium(out, f->input());
    }
    case kScalarMath: {
      auto* f = static_cast<const mdScalarMath*>(m);
      return appendU64(out, kind) && appendF32(out, f->weight()) && appendU64(out, f->operation()) &&
             packScalarMedium(out, f->inputA()) && packScalarMedium(out, f->inputB());
    }
    case kScalarUnaryMath: {
      auto* f = static_cast<const mdScalarUnaryMath*>(m);
      return appendU64(out, kind) && appendF32(out, f->parameter()) && appendU64(out, f->operation()) &&
             packScalarMedium(out, f->input());
    }
    case kVector2Scalar: {
      auto* f = static_cast<const mdVector2Scalar*>(m);
      return appendU64(out, kind) && appendU64(out, f->channel()) && packVectorMedium(out, f->input());
    }
    case kNoiseScalar: {
      auto* f = static_cast<const mdNoiseScalar_t*>(m);
      const noiseParams_t& p = f->params();
      return appendU64(out, kind) && appendU64(out, p.type) &&
             appendU64(out, static_cast<uint64_t>(static_cast<int64_t>(p.seed))) &&
             appendU64(out, static_cast<uint64_t>(static_cast<int64_t>(p.octaves))) && appendF32(out, p.minimum) &&
             appendF32(out, p.maximum) && appendF32(out, p.w) && appendF32(out, p.frequency.x) &&
             appendF32(out, p.frequency.y) && appendF32(out, p.frequency.z) && appendF32(out, p.gain) &&
             appendF32(out, p.lacunarity) && packVectorMedium(out, f->coordinates());
    }
    default:
      return unknownKind("scalar", kind);
  }
}

bool packVectorMedium(byteBuffer_t& out, const mdVectorBase_t* m) {
  if (!m || !m->isValid()) return invalid();
  const uint64_t kind = m->kind();
  switch (kind) {
    case kVectorNull:
      return appendU64(out, kind);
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
      if (!appendU64(out, kind) || !appendF32(out, f->multiplier()) || !appendF32(out, t.lo) ||
          !appendF32(out, t.hi))
        return false;
      for (int64_t k = 0; k < kPackedTableEntries; ++k) {
        const vec3_t<float> c = k < t.colours.size ? t.colours[k] : vec3_t<float>(0.0f);
        if (!appendF32(out, c.x) || !appendF32(out, c.y) || !appendF32(out, c.z)) return false;
      }
      return packScalarMedium(out, f->input());
    }
    case k1Scalar2Vector:
      return appendU64(out, kind) && packScalarMedium(out, static_cast<const md1Scalar2Vector*>(m)->input());
    case k3Scalar2Vector: {
      auto* f = static_cast<const md3Scalar2Vector*>(m);
      return appendU64(out, kind) && packScalarMedium(out, f->input(0)) && packScalarMedium(out, f->input(1)) &&
             packScalarMedium(out, f->input(2));
    }
    case kVectorScalarMath: {
      auto* f = static_cast<const mdVectorScalarMath*>(m);
      return appendU64(out, kind) && appendF32(out, f->weight()) && appendU64(out, f->operation()) &&
             packVectorMedium(out, f->inputA()) && packScalarMedium(out, f->inputB());
    }
    case kBlackbody: {
      auto* f = static_cast<const mdBlackbody*>(m);
      return appendU64(out, kind) && appendF32(out, f->low()) && appendF32(out, f->high()) &&
             appendF32(out, f->gamma()) && appendF32(out, f->blend()) && appendF32(out, f->multiplier()) &&
             packScalarMedium(out, f->input());
    }
    case kVectorMath: {
      auto* f = static_cast<const mdVectorMath*>(m);
      return appendU64(out, kind) && appendF32(out, f->weight()) && appendU64(out, f->operation()) &&
             packVectorMedium(out, f->inputA()) && packVectorMedium(out, f->inputB());
    }
    case kVectorUtility:
      return appendU64(out, kind) && appendU64(out, static_cast<const mdVectorUtility_t*>(m)->mode());
    default:
      return unknownKind("colour", kind);
  }
}

bool packGraph(byteBuffer_t& out, const mdVectorBase_t* root) {
  out.resize(0);
  if (!root) return appendU64(out, kVectorNull);
  if (packVectorMedium(out, root)) return true;
  out.resize(0);
  return false;
}

bool buildPackedFile(byteBuffer_t& out, const packedHeader_t& header, const char* pathTemplate,
                     const mdVectorBase_t* const graphs[kPackedGraphs]) {
  out.resize(0);
  bool ok = appendU64(out, kPackedMagic) && appendU64(out, header.mode) && appendF32(out, header.smearScale) &&
            appendF32(out, header.smearOffset) && appendF32(out, header.smearSpacing) &&
            appendText(out, pathTemplate);
  byteBuffer_t graph;
  for (int g = 0; g < kPackedGraphs; ++g) {
    ok = packGraph(graph, graphs[g]) && ok;
    if (!appendBlob(out, graph)) return false;
  }
  return ok;
}

}  // namespace mediums
}  // namespace dravcore
