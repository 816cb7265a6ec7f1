// The packed medium-graph file (".vlx1sh"): six colour graphs of one frame, the field-file
// mode, three smear settings and a path template, for the shader library to rebuild.
//
// Layout (little-endian, no padding): u64 magic 675; u64 mode; f32 smear scale, offset,
// spacing; then seven blobs (u64 n, n bytes): the path template with its NUL, and the
// Emission, EyeAbs, LhtAbs, Scatt, Mscattered and Velocity graphs. A graph is its nodes in
// pre-order: u64 kind, the kind's payload, the inputs. A text is u64 n and n bytes (NUL
// included). An empty graph blob stands for a graph that could not be written.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

constexpr uint64_t kPackedMagic = 675;
constexpr int kPackedGraphs = 6;  // Emission, EyeAbs, LhtAbs, Scatt, Mscattered, Velocity
constexpr int64_t kPackedTableEntries = 128;
constexpr int64_t kMaxPackedNameLength = 2047;

using byteBuffer_t = GArray<uint8_t>;

// Appends the encoding of the tree. False, with a line in the log, when the medium (or an
// input) is not valid ("[MediumPacker]: Invalid medium!", a warning) or is of a kind the file
// has no code for (an error line); the buffer then holds a partial tree and the caller writes
// the graph as an empty blob. Memory running out also gives false.
bool packScalarMedium(byteBuffer_t& out, const mdScalarBase_t* medium);
bool packVectorMedium(byteBuffer_t& out, const mdVectorBase_t* medium);

// One graph as its blob content: a colour Null for a null root, empty when packing failed.
// False when the graph could not be written whole.
bool packGraph(byteBuffer_t& out, const mdVectorBase_t* root);

struct packedHeader_t {
  uint64_t mode = 0;  // 0 native field files, 1 OpenVDB files
  float smearScale = 0.0f, smearOffset = 0.0f, smearSpacing = 0.0f;
};

// The whole file in memory; `graphs` in file order (null roots are written as colour Nulls).
// False when a graph was written empty or memory ran out (then `out` may be incomplete).
bool buildPackedFile(byteBuffer_t& out, const packedHeader_t& header, const char* pathTemplate,
                     const mdVectorBase_t* const graphs[kPackedGraphs]);

// Little-endian item writers.
bool appendU64(byteBuffer_t& out, uint64_t v);
bool appendF32(byteBuffer_t& out, float v);
bool appendText(byteBuffer_t& out, const char* text);  // u64 n, the characters, NUL
bool appendBlob(byteBuffer_t& out, const byteBuffer_t& blob);

}  // namespace mediums
}  // namespace dravcore
