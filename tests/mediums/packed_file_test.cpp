// The packed medium-graph file: golden bytes worked out by hand from the layout, every kind
// written, read back and sampled equal, and the reader's refusals of hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "medium_fixtures.h"
#include "mediums/medium_packer.h"
#include "mediums/packed_graph_reader.h"
#include "tests/common/log_capture.h"

using namespace dravcore;
using namespace dravcore::mediums;
using namespace mdtest;
using bytes_t = std::vector<uint8_t>;

namespace {

// Copies the value's bytes in host order; the hand-written golden tables below are little-endian,
// so they match only on a little-endian host.
void put64(bytes_t& b, uint64_t v) {
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
}
// A float goes in as its four raw bytes, in the same way.
void put32(bytes_t& b, float v) {
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}
// The stored length counts the terminating NUL: "msR" is written as length 4 followed by four
// bytes.
void putText(bytes_t& b, const std::string& s) {
  put64(b, s.size() + 1);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// A blob is its byte count followed by its bytes, so an empty blob is only a zero length.
void putBlob(bytes_t& b, const bytes_t& blob) {
  put64(b, blob.size());
  b.insert(b.end(), blob.begin(), blob.end());
}
// Copies a writer's buffer into a vector so that whole files can be compared with ==.
bytes_t of(const byteBuffer_t& g) { return bytes_t(g.data, g.data + g.size); }

// A file around six graph blobs.
bytes_t fileWith(const std::vector<bytes_t>& graphs, const std::string& tmpl = "$FIELDNAME_$F4.vlx1") {
  // The fixed part is two 8-byte values and three floats, 28 bytes in all, followed by the
  // length-prefixed template. Several tests below index bytes from that 28-byte offset, so
  // changing this layout moves them.
  bytes_t b;
  put64(b, 675);
  put64(b, 1);
  put32(b, 0.5f);
  put32(b, 0.25f);
  put32(b, 2.0f);
  putText(b, tmpl);
  for (const bytes_t& g : graphs) putBlob(b, g);
  return b;
}
// A single 8-byte value 1, which with its length prefix is the same 16-byte blob the writer emits
// for an unconnected slot in the first golden test.
bytes_t nullGraph() {
  bytes_t g;
  put64(g, 1);
  return g;
}

// Parses the whole vector; callers check the result code and the filled graphs separately.
vlxmi::packedRead_t parse(const bytes_t& b, vlxmi::packedGraphs_t& out) {
  return vlxmi::parsePackedGraphs(b.data(), b.size(), out);
}

}  // namespace

TEST(PackedFile, GoldenBytesOfUnconnectedInputs) {
  // All six slots are null, so each one is written as the same 16-byte blob.
  const mdVectorBase_t* graphs[kPackedGraphs] = {};
  byteBuffer_t out;
  ASSERT_TRUE(buildPackedFile(out, packedHeader_t{}, "x", graphs));
  bytes_t expected = {0xA3, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
                      0,    0,    0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'x', 0};
  for (int g = 0; g < 6; ++g) {
    const uint8_t blob[16] = {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), blob, blob + 16);
  }
  // 134 bytes are the 38 leading bytes plus six 16-byte blobs. The 38 are 28 fixed bytes, an
  // 8-byte length, and "x" with its NUL.
  EXPECT_EQ(expected.size(), 134u);
  EXPECT_EQ(of(out), expected);
}

TEST(PackedFile, GoldenBytesOfAMathNodeOverAConstantAndAFieldReader) {
  auto density = makeField(
      4, [](int64_t, int64_t, int64_t) { return 1.0f; }, "density");
  const mdScalarConstant_t three(3.0f);
  scalarPtr reader(create<mdFieldSingle_t>(density, 1.0f));
  // Records are written parent first, then the inputs in argument order: the math node, the
  // constant, then the field reader with its multiplier and field name.
  scalarPtr sum(create<mdScalarMath>(&three, reader.get(), 2.0f, 0));
  byteBuffer_t out;
  ASSERT_TRUE(packScalarMedium(out, sum.get()));
  const uint8_t expected[] = {7, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x40, 0,   0,   0,   0,
                              0, 0, 0, 0,                                                         // kind 7, w 2.0, op 0
                              2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x40, 0x40,                     // kind 2, 3.0
                              3, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F,                     // kind 3, 1.0
                              8, 0, 0, 0, 0, 0, 0, 0, 'd',  'e',  'n',  's',  'i', 't', 'y', 0};  // "density"
  EXPECT_EQ(of(out), bytes_t(std::begin(expected), std::end(expected)));
}

// A multiple-scattering medium is written as a reader of its result map with multiplier 1.
TEST(PackedFile, GoldenBytesOfAMultipleScatteringMedium) {
  auto result = makeField(
      4, [](int64_t, int64_t, int64_t) { return 0.0f; }, "msR");
  auto absorption = std::make_shared<fieldGrid_t>(), swap = std::make_shared<fieldGrid_t>();
  const mdScalarConstant_t one(1.0f);
  bbox_t<float> box;
  box.min = vec3_t<float>(0.0f);
  box.max = vec3_t<float>(1.0f);
  // The result map is the field named "msR". The absorption and swap maps stay empty and prepare
  // is never run, yet the medium still packs.
  scalarPtr ms(create<mdMultipleScattering>(&one, &one, &one, 0.5f, box, result, absorption, swap,
                                            scatterParams_t{2.0f, 0.5f, 3.0f, 0.0f, 0.0f}));
  ASSERT_TRUE(ms && ms->isValid());
  byteBuffer_t out;
  ASSERT_TRUE(packScalarMedium(out, ms.get()));
  const uint8_t expected[] = {3, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F,  // kind 3, 1.0
                              4, 0, 0, 0, 0, 0, 0, 0, 'm',  's',  'R',  0};    // "msR"
  EXPECT_EQ(of(out), bytes_t(std::begin(expected), std::end(expected)));
}

TEST(PackedFile, InvalidOrUnknownGraphsAreWrittenAsNullsAndTheRestWhole) {
  auto density = makeField(4, [](int64_t, int64_t, int64_t) { return 1.0f; });
  colourPtr tinted(create<md1FieldtoRGB_t>(density, vec3_t<float>(1.0f)));
  density.reset();
  // A colour medium of a kind the file has no code for (the preview's collector).
  struct collector_t final : mdVectorBase_t {
    mdVectorBase_t* clone() const override { return nullptr; }
    vec3_t<avxsf> sample8(const vec3_t<avxsf>&) const override { return vec3_t<avxsf>(0.0f); }
    vec3_t<float> sample(const vec3_t<float>&) const override { return vec3_t<float>(0.0f); }
    bool isZero8(const vec3_t<avxsf>&) const override { return true; }
    bool isValid() const override { return true; }
    bbox_t<float> bounds() const override { return emptyBox(); }
    uint64_t kind() const override { return kIncandCollector; }
  } collector;
  const mdVectorConstant_t red(1, 0, 0);
  // Slot 0 is Emission, slot 1 is EyeAbs and slot 2 is LhtAbs. The first two cannot be packed,
  // while the constant in slot 2 must come through whole.
  const mdVectorBase_t* graphs[kPackedGraphs] = {tinted.get(), &collector, &red, nullptr, nullptr, nullptr};
  byteBuffer_t out;
  vlxtest::LogCapture log({vlxtest::kLogError});
  // The builder returns false when any graph had to be replaced, yet it still writes a complete
  // file. The log holds one error per replaced graph plus one for the unknown kind, in slot order.
  EXPECT_FALSE(buildPackedFile(out, packedHeader_t{}, "x", graphs));
  EXPECT_EQ(vlxtest::LogCapture::errors(),
            (std::vector<std::string>{"[MediumPacker]: Unable to pack the Emission graph, written as a Null graph!",
                                      "[MediumPacker]: Unknown colour medium kind " + std::to_string(kIncandCollector),
                                      "[MediumPacker]: Unable to pack the EyeAbs graph, written as a Null graph!"}));
  bytes_t redGraph;
  put64(redGraph, 2);
  put32(redGraph, 1.0f);
  put32(redGraph, 0.0f);
  put32(redGraph, 0.0f);
  const bytes_t expected = fileWith({nullGraph(), nullGraph(), redGraph, nullGraph(), nullGraph(), nullGraph()}, "x");
  // Header floats and mode of the reference are not those of packedHeader_t{}: compare from the blobs on.
  const bytes_t got = of(out);
  ASSERT_EQ(got.size(), expected.size());
  // From byte 28 on, the template and all six blobs must match.
  EXPECT_TRUE(std::equal(got.begin() + 28, got.end(), expected.begin() + 28));
  // The reader takes the file: the other graphs render
  vlxmi::packedGraphs_t read;
  // The file written despite the failure parses, and the replaced slots read back as Null graphs.
  ASSERT_EQ(parse(got, read), vlxmi::packedRead_t::kOk);
  EXPECT_EQ(read.roots[vlxmi::kEmission]->kind(), uint64_t(kVectorNull));
  EXPECT_EQ(read.roots[vlxmi::kLhtAbs]->kind(), uint64_t(kVectorConstant));
}

// Graphs nested up to the reader's limit are written whole and read back; one record deeper
// and that graph alone becomes a Null, with Status false and an error line, while the file
// still reads.
TEST(PackedFile, NestingLimitIsSharedByWriterAndReader) {
  const mdVectorConstant_t red(1, 0, 0);
  for (const int records : {1, 2, 63, kMaxPackedDepth, kMaxPackedDepth + 1, kMaxPackedDepth + 2, 300}) {
    SCOPED_TRACE(records);
    // A chain of `records` records: colour <- scalar <- scalar ... <- constant
    scalarPtr chain(create<mdScalarConstant_t>(0.5f));
    // A chain of n records is the constant, n − 2 unary nodes and the colour root; for n = 3 that
    // is the constant, one unary node and the root. For n = 1 the root is a single colour
    // constant.
    for (int k = 2; k < records; ++k) chain.reset(create<mdScalarUnaryMath>(chain.get(), 1.0f, 0));
    colourPtr root(records == 1 ? static_cast<mdVectorBase_t*>(create<mdVectorConstant_t>(0.5f, 0.5f, 0.5f))
                                : create<md1Scalar2Vector>(chain.get()));
    const mdVectorBase_t* graphs[kPackedGraphs] = {root.get(), nullptr, &red, nullptr, nullptr, nullptr};
    byteBuffer_t out;
    vlxtest::LogCapture log({vlxtest::kLogError});
    const bool whole = buildPackedFile(out, packedHeader_t{}, "x", graphs);
    // The writer accepts exactly kMaxPackedDepth records. Beyond that only the Emission graph is
    // dropped, with two error lines, while LhtAbs still reads as a constant.
    EXPECT_EQ(whole, records <= kMaxPackedDepth);
    EXPECT_EQ(vlxtest::LogCapture::errors().size(), whole ? 0u : 2u);
    EXPECT_EQ(vlxtest::LogCapture::count("[MediumPacker]: Medium graph nested deeper than 64 records!"), whole ? 0 : 1);
    EXPECT_EQ(vlxtest::LogCapture::count("[MediumPacker]: Unable to pack the Emission graph, written as a Null graph!"),
              whole ? 0 : 1);
    vlxmi::packedGraphs_t read;
    ASSERT_EQ(parse(of(out), read), vlxmi::packedRead_t::kOk);
    EXPECT_EQ(read.roots[vlxmi::kEmission]->kind(), whole ? root->kind() : uint64_t(kVectorNull));
    EXPECT_EQ(read.roots[vlxmi::kLhtAbs]->kind(), uint64_t(kVectorConstant));
    if (whole) {
      const vec3_t<float> p(0.1f, 0.2f, 0.3f);
      // A chain written whole must sample to the same float after reading.
      EXPECT_EQ(read.roots[vlxmi::kEmission]->sample(p).x, root->sample(p).x);
    }
  }
}

// Every kind written, read back and sampled equal; fields are shared by name.
TEST(PackedFile, EveryKindRoundTripsAndSamplesEqual) {
  auto density = makeField(
      10, [](int64_t i, int64_t j, int64_t k) { return float((i + 2 * j + 3 * k) % 7) * 0.2f; }, "density");
  auto heat = makeField(
      10, [](int64_t i, int64_t, int64_t k) { return float(i * k) * 0.05f; }, "heat");
  scalarPtr d(create<mdFieldSingle_t>(density, 1.5f)), h(create<mdFieldSingle_t>(heat, 1.0f));
  CScalarGradient st;
  st.resize(128);
  for (int k = 0; k < 128; ++k) st.entries[k] = std::sin(float(k));
  st.low = -0.5f;
  st.high = 1.5f;
  CColorGradient ct;
  ct.fill(128, vec3_t<float>(0.0f));
  // 1 / (k + 1) keeps the first entry finite, and the three channels differ so that a swapped
  // channel order would show.
  for (int k = 0; k < 128; ++k) ct.colours[k] = {float(k), 1.0f / float(k + 1), -float(k)};
  ct.lo = 0.0f;
  ct.hi = 2.0f;
  noiseParams_t np;
  np.type = 1;
  np.seed = -5;
  np.octaves = 2;
  np.frequency = {0.3f, 0.4f, 0.5f};
  // This utility feeds the noise and is also graph 4 by itself, so one node is written in two
  // places.
  const mdVectorUtility_t where(0);
  scalarPtr lut(create<mdScalarLUTFilter>(d.get(), st, 2.0f));
  scalarPtr math(create<mdScalarMath>(lut.get(), h.get(), 0.5f, 6));
  scalarPtr unary(create<mdScalarUnaryMath>(math.get(), 0.25f, 8));
  colourPtr rgb(create<md1FieldtoRGB_t>(heat, vec3_t<float>(1.0f, 0.5f, 0.25f)));
  colourPtr three(create<md3FieldtoRGB_t>(density, heat, density));
  scalarPtr channel(create<mdVector2Scalar>(three.get(), 1));
  scalarPtr noise(create<mdNoiseScalar_t>(np, &where));
  scalarPtr nulls(create<mdScalarNull_t>());
  scalarPtr konst(create<mdScalarConstant_t>(0.75f));
  colourPtr s3(create<md3Scalar2Vector>(unary.get(), channel.get(), noise.get()));
  colourPtr vsm(create<mdVectorScalarMath>(s3.get(), konst.get(), 3.0f, 2));
  colourPtr vm(create<mdVectorMath>(vsm.get(), rgb.get(), 1.0f, 1));
  colourPtr lutc(create<mdRGBLUTFilter>(d.get(), ct, 0.5f));
  colourPtr bb(create<mdBlackbody>(h.get(), 0.0f, 1.0f, 2.2f, 0.25f, 4.0f));
  colourPtr one(create<md1Scalar2Vector>(nulls.get()));
  colourPtr konstc(create<mdVectorConstant_t>(0.1f, 0.2f, 0.3f));
  colourPtr sum(create<mdVectorMath>(one.get(), konstc.get(), 1.0f, 0));
  // Slot 5 stays null and must read back as a Null graph, as the check in the loop below expects.
  const mdVectorBase_t* graphs[kPackedGraphs] = {vm.get(), lutc.get(), bb.get(), sum.get(), &where, nullptr};
  packedHeader_t header;
  header.mode = 1;
  header.smearScale = 0.5f;
  byteBuffer_t out;
  ASSERT_TRUE(buildPackedFile(out, header, "$FIELDNAME.$F4", graphs));

  vlxmi::packedGraphs_t read;
  ASSERT_EQ(vlxmi::parsePackedGraphs(out.data, size_t(out.size), read), vlxmi::packedRead_t::kOk);
  EXPECT_EQ(read.mode, 1u);
  EXPECT_EQ(read.smearScale, 0.5f);
  EXPECT_EQ(read.pathTemplate, "$FIELDNAME.$F4");
  // Several readers name density or heat, but the reader keeps one field per distinct name.
  ASSERT_EQ(read.fields.size(), 2u);  // one per distinct name, in the order first met
  EXPECT_STREQ(read.fields.front()->name, "density");
  EXPECT_STREQ(read.fields.back()->name, "heat");
  // The read fields are empty: give them the written fields' content to sample alike.
  read.fields.front()->copyFrom(*density, "density");
  read.fields.back()->copyFrom(*heat, "heat");
  std::mt19937 rng(3);
  for (int g = 0; g < kPackedGraphs; ++g) {
    ASSERT_TRUE(read.roots[g]) << g;
    const uint64_t kind = graphs[g] ? graphs[g]->kind() : uint64_t(kVectorNull);
    EXPECT_EQ(read.roots[g]->kind(), kind) << g;
    for (int k = 0; k < 30; ++k) {
      // Lane 0 of each random batch gives points from −0.5 up to 5, partly outside the field's 10
      // voxels of 0.5, so samples outside the field are compared too.
      const vec3_t<float> p = lane(randomPoints(rng, -0.5f, 5.0f), 0);
      const vec3_t<float> want = graphs[g] ? graphs[g]->sample(p) : vec3_t<float>(0.0f);
      // Equality is exact, so the read graph must reproduce every float the written graph gives.
      EXPECT_EQ(read.roots[g]->sample(p), want) << "graph " << g;
    }
  }
  // Writing what was read gives the same bytes.
  const mdVectorBase_t* again[kPackedGraphs];
  for (int g = 0; g < kPackedGraphs; ++g) again[g] = read.roots[g].get();
  byteBuffer_t second;
  ASSERT_TRUE(buildPackedFile(second, header, "$FIELDNAME.$F4", again));
  // A second write of what was read must give identical bytes, which shows that reading keeps
  // every parameter.
  EXPECT_EQ(of(second), of(out));
}

TEST(PackedFile, HostileFilesAreRefusedWithNullGraphs) {
  using R = vlxmi::packedRead_t;
  bytes_t depthBomb;  // c6 -> s9 -> c6 -> ... far beyond the nesting limit
  // Each repetition nests two more records, so 5000 of them reach 10000 levels; the reader must
  // stop with kReadError.
  for (int k = 0; k < 5000; ++k) {
    put64(depthBomb, 6);
    put64(depthBomb, 9);
    put64(depthBomb, 0);
  }
  put64(depthBomb, 1);
  bytes_t shadow, scatter, channel7, octaves, seedWide, emptyName;
  put64(shadow, 6), put64(shadow, 5);
  // A scalar record of kind 6 carrying a float and a name must be refused.
  put64(scatter, 6), put64(scatter, 6), put32(scatter, 1.0f), putText(scatter, "map");
  put64(channel7, 6), put64(channel7, 9), put64(channel7, 7), put64(channel7, 1);
  // Both noise cases share this record and differ only in seed and octave count, so each one
  // checks the range of a single 64-bit value.
  auto noise = [](bytes_t& b, uint64_t seed, uint64_t oct) {
    put64(b, 6), put64(b, 10), put64(b, 0), put64(b, seed), put64(b, oct);
    for (int k = 0; k < 8; ++k) put32(b, 1.0f);
    put64(b, 11), put64(b, 0);
  };
  // A colour record with three floats and a name of length 0 that has no bytes at all, not even a
  // NUL.
  put64(emptyName, 3), put32(emptyName, 1.0f), put32(emptyName, 1.0f), put32(emptyName, 1.0f), put64(emptyName, 0);
  noise(octaves, 1, uint64_t(1) << 40);
  noise(seedWide, uint64_t(1) << 40, 3);  // the seed keeps its low 32 bits: accepted
  const auto six = [](const bytes_t& g) {
    return std::vector<bytes_t>{g, nullGraph(), nullGraph(), nullGraph(), nullGraph(), nullGraph()};
  };
  const bytes_t good = fileWith(six(nullGraph()));
  // Removing three bytes leaves the last blob shorter than its length says.
  bytes_t truncated(good.begin(), good.end() - 3);
  bytes_t beyond = good;
  // The last blob is the 16-byte Null blob, so its length starts 16 bytes before the end. Filling
  // it with ones claims far more bytes than the file holds.
  std::memset(beyond.data() + beyond.size() - 16, 0xFF, 8);  // the last blob's length
  bytes_t noNul = good;
  // 28 fixed bytes, the 8-byte length and the 19 characters of the default template put the NUL at
  // this index.
  noNul[28 + 8 + 19] = 'x';  // the template's NUL
  bytes_t otherMagic = good;
  // Changing only the first byte is enough for the reader to refuse the file as kInvalidType, the
  // same as an empty file.
  otherMagic[0] = 0xA4;
  const struct {
    const char* name;
    bytes_t file;
    R result;
  } cases[] = {
      {"good", good, R::kOk},
      {"empty file", {}, R::kInvalidType},
      {"other magic", otherMagic, R::kInvalidType},
      {"truncated blob", truncated, R::kReadError},
      {"length beyond the file", beyond, R::kReadError},
      {"template without NUL", noNul, R::kReadError},
      {"empty blob: a Null graph", fileWith(six({})), R::kOk},
      {"empty name", fileWith(six(emptyName)), R::kOk},
      {"depth bomb", fileWith(six(depthBomb)), R::kReadError},
      {"scalar kind 5", fileWith(six(shadow)), R::kReadError},
      {"scalar kind 6", fileWith(six(scatter)), R::kReadError},
      {"channel 7", fileWith(six(channel7)), R::kReadError},
      {"octaves beyond 32 bits", fileWith(six(octaves)), R::kReadError},
      {"wide seed", fileWith(six(seedWide)), R::kOk},
      {"extra bytes after a root", fileWith(six([] {
         bytes_t g = nullGraph();
         g.push_back(9);
         return g;
       }())),
       R::kOk},
  };
  for (const auto& c : cases) {
    vlxmi::packedGraphs_t read;
    EXPECT_EQ(parse(c.file, read), c.result) << c.name;
    // Every root is set even when reading fails, so callers need not check for null roots.
    for (const auto& root : read.roots) {
      ASSERT_TRUE(root) << c.name;
      if (c.result != R::kOk) {
        EXPECT_EQ(root->kind(), uint64_t(kVectorNull)) << c.name;
      }
    }
    // A refused file also keeps no fields, and every root is a Null graph.
    if (c.result != R::kOk) {
      EXPECT_TRUE(read.fields.empty()) << c.name;
    }
  }
  // The empty name is a field's name like any other
  vlxmi::packedGraphs_t read;
  ASSERT_EQ(parse(fileWith(six(emptyName)), read), R::kOk);
  // Kind 3 in a colour slot reads as k1FieldToRGB, and its empty name becomes one field named "".
  EXPECT_EQ(read.roots[0]->kind(), uint64_t(k1FieldToRGB));
  ASSERT_EQ(read.fields.size(), 1u);
  EXPECT_STREQ(read.fields.front()->name, "");
}

// An empty graph blob (what an older writer left for a graph it could not write) reads as a
// Null graph for that channel alone, with one warning naming it; the other graphs read.
TEST(PackedFile, EmptyGraphBlobIsANullGraphWithAWarning) {
  bytes_t constant;
  put64(constant, 2), put32(constant, 1.0f), put32(constant, 2.0f), put32(constant, 3.0f);
  // Slot 1 is EyeAbs, which the warning names along with the path passed to the parser.
  const bytes_t file = fileWith({constant, {}, constant, constant, constant, constant});
  vlxmi::packedGraphs_t read;
  vlxtest::LogCapture log({vlxtest::kLogWarning, vlxtest::kLogError});
  ASSERT_EQ(vlxmi::parsePackedGraphs(file.data(), file.size(), read, "dir/x.vlx1sh"), vlxmi::packedRead_t::kOk);
  // This warning is the only line logged: the empty blob is not treated as an error, and the other
  // five constants read normally.
  EXPECT_EQ(vlxtest::LogCapture::all(), std::vector<std::string>{"[WARNING][PackedVolumeShader]: The EyeAbs graph is "
                                                                 "empty, read as a Null graph! dir/x.vlx1sh"});
  for (int g = 0; g < kPackedGraphs; ++g) {
    EXPECT_EQ(read.roots[g]->kind(), uint64_t(g == 1 ? kVectorNull : kVectorConstant)) << g;
  }
}

TEST(PackedFile, SameNamesShareOneFieldAndCaseMatters) {
  bytes_t a, b;
  // The colour record names "vel" twice and "Vel" once. The two "vel" share one field, and the
  // difference in case makes a second field.
  put64(a, 4), putText(a, "vel"), putText(a, "vel"), putText(a, "Vel");
  // A name item longer than its name: the name ends at the NUL, the offset moves by n.
  put64(b, 10), put32(b, 1), put64(b, 7);
  put64(b, 3), put32(b, 1), put32(b, 1), put32(b, 1);
  // The padded name reads as "vel" and joins the existing field, so the field count stays at two.
  put64(b, 8), b.insert(b.end(), {'v', 'e', 'l', 0, 'z', 'z', 'z', 'z'});
  put64(b, 1);
  vlxmi::packedGraphs_t read;
  ASSERT_EQ(parse(fileWith({a, b, nullGraph(), nullGraph(), nullGraph(), nullGraph()}), read),
            vlxmi::packedRead_t::kOk);
  ASSERT_EQ(read.fields.size(), 2u);
  EXPECT_STREQ(read.fields.front()->name, "vel");
  EXPECT_STREQ(read.fields.back()->name, "Vel");
}

// Every seed of the fuzz target parses without fault (the fuzz target's seeds, replayed in
// every build).
TEST(PackedFile, FuzzSeedsReplay) {
  // Replays every file in the seed directory of the fuzz target.
  const std::filesystem::path dir = std::filesystem::path(VLX_TEST_DATA_DIR) / "vlx1sh";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const bytes_t file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vlxmi::packedGraphs_t read;
    const vlxmi::packedRead_t r = parse(file, read);
    const std::string name = entry.path().filename().string();
    // Only these two seeds must parse cleanly. The others may be refused, but every root must
    // still be set.
    if (name == "every_kind.vlx1sh" || name == "unconnected.vlx1sh") {
      EXPECT_EQ(r, vlxmi::packedRead_t::kOk) << name;
    }
    for (const auto& root : read.roots) EXPECT_TRUE(root) << entry.path();
    ++seen;
  }
  // Without this check, an empty directory would pass without testing anything.
  EXPECT_GT(seen, 0);
}
