// The packed medium-graph file (".vlx1sh"): six colour graphs of one frame, the field-file
// mode, three smear settings and a path template, for the shader library to rebuild.
//
// Layout (little-endian, no padding): u64 magic 675; u64 mode; f32 smear scale, offset,
// spacing; then seven blobs (u64 n, n bytes): the path template with its NUL, and the
// Emission, EyeAbs, LhtAbs, Scatt, Mscattered and Velocity graphs. A graph is its nodes in
// pre-order: u64 kind, the kind's payload, the inputs. A text is u64 n and n bytes (NUL
// included). A graph that cannot be written whole (an invalid medium or input, a kind the
// file has no code for, deeper or larger than the limits below) is written as a colour
// Null; an empty graph blob, from older writers, reads as one too, with a warning naming
// the graph.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

constexpr uint64_t kPackedMagic = 675;
constexpr int kPackedGraphs = 6;                            // Emission, EyeAbs, LhtAbs, Scatt, Mscattered, Velocity
extern const char* const kPackedGraphNames[kPackedGraphs];  // in file order
constexpr int64_t kPackedTableEntries = 128;
constexpr int64_t kMaxPackedNameLength = 2047;
// Limits of the writer and the reader alike: records nested in one graph (the root is the
// first), and records in one file.
constexpr int kMaxPackedDepth = 64;
constexpr int64_t kMaxPackedNodes = 1 << 20;

using byteBuffer_t = GArray<uint8_t>;

// Appends the encoding of the tree. False, with a line in the log, when the medium (or an
// input) is not valid ("[MediumPacker]: Invalid medium!", a warning), is of a kind the file
// has no code for, or nests deeper or holds more records than the limits (error lines); the
// buffer then holds a partial tree. Memory running out also gives false.
bool packScalarMedium(byteBuffer_t& out, const mdScalarBase_t* medium);
bool packVectorMedium(byteBuffer_t& out, const mdVectorBase_t* medium);

struct packedHeader_t {
  uint64_t mode = 0;  // 0 native field files, 1 OpenVDB files
  float smearScale = 0.0f, smearOffset = 0.0f, smearSpacing = 0.0f;
};

// The whole file in memory; `graphs` in file order (null roots are written as colour Nulls),
// within the file's record limit. A graph that cannot be written whole becomes a colour
// Null with the error "[MediumPacker]: Unable to pack the <name> graph, written as a Null
// graph!" and false; the other graphs are written as they are. False also when memory ran
// out (then `out` may be incomplete, empty when not even the header could be had).
bool buildPackedFile(byteBuffer_t& out, const packedHeader_t& header, const char* pathTemplate,
                     const mdVectorBase_t* const graphs[kPackedGraphs]);

// Little-endian item writers.
bool appendU64(byteBuffer_t& out, uint64_t v);
bool appendF32(byteBuffer_t& out, float v);
bool appendText(byteBuffer_t& out, const char* text);  // u64 n, the characters, NUL
bool appendBlob(byteBuffer_t& out, const byteBuffer_t& blob);

}  // namespace mediums
}  // namespace dravcore
