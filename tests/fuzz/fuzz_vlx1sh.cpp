// Fuzz target of the packed medium-graph reader. Each input is a file's bytes. A refused file
// must leave six Null graphs and no fields; an accepted one must give six valid graphs that
// sample without fault and can be written again.
#include <cstddef>
#include <cstdint>

#include "mediums/medium_packer.h"
#include "mediums/mediums.h"
#include "mediums/packed_graph_reader.h"

namespace {
void require(bool condition) {
  if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravcore::mediums;
  vlxmi::packedGraphs_t read;
  const vlxmi::packedRead_t r = vlxmi::parsePackedGraphs(data, size, read);
  if (r != vlxmi::packedRead_t::kOk) {
    for (const auto& root : read.roots) require(root && root->kind() == kVectorNull);
    require(read.fields.empty());
    return 0;
  }
  const dravcore::vec3_t<float> points[2] = {{0.0f, 0.0f, 0.0f}, {1.5f, -2.0f, 0.25f}};
  const mdVectorBase_t* graphs[kPackedGraphs];
  for (int g = 0; g < kPackedGraphs; ++g) {
    require(read.roots[g] && read.roots[g]->isValid());
    for (const auto& p : points) (void)read.roots[g]->sample(p);
    graphs[g] = read.roots[g].get();
  }
  byteBuffer_t again;
  require(buildPackedFile(again, packedHeader_t{}, read.pathTemplate.c_str(), graphs));
  return 0;
}
