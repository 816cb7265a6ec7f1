// Small fields and graphs shared by the medium tests.
#pragma once

#include <memory>
#include <random>

#include "math/field_stream.h"
#include "mediums/mediums.h"
#include "tests/common/field_builder.h"

namespace mdtest {

using dravcore::avxsf;
using dravcore::fieldGrid_t;
using dravcore::vec3_t;

// A field of n^3 voxels of size 0.5 at the origin; every voxel set by `value(i, j, k)`.
template <class F>
std::shared_ptr<fieldGrid_t> makeField(int64_t n, F value, const char* name = "density") {
  auto f = std::make_shared<fieldGrid_t>();
  vlxtest::makeField(*f, 0.5f, 0, 0, 0, n, n, n, value);
  f->setName(name);
  return f;
}

// Eight points; lanes spread over [lo, hi) per axis.
inline vec3_t<avxsf> randomPoints(std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  float x[8], y[8], z[8];
  for (int i = 0; i < 8; ++i) {
    x[i] = d(rng);
    y[i] = d(rng);
    z[i] = d(rng);
  }
  return {avxsf::load(x), avxsf::load(y), avxsf::load(z)};
}

inline vec3_t<float> lane(const vec3_t<avxsf>& p, int i) { return {p.x[i], p.y[i], p.z[i]}; }

// Owning handles for test graphs.
using scalarPtr = dravcore::mediums::scalarInput_t;
using colourPtr = dravcore::mediums::colourInput_t;

}  // namespace mdtest
