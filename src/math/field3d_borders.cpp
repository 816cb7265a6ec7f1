// Layer operations on a voxel field: the boundary conditions of the solvers live in the
// outermost layers (a wall fills a face, an open face copies the layer next to it, a
// mirrored face copies the layer two in). Every function writes exactly one layer.
#include <algorithm>
#include <cstring>

#include "math/field3d.h"

namespace dravcore {
namespace {

int64_t axisSize(const fieldTopology_t& t, int axis) { return axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz; }

bool layerInside(const fieldTopology_t& t, int axis, int64_t layer) {
  return t.count != 0 && axis >= 0 && axis < 3 && layer >= 0 && layer < axisSize(t, axis);
}

}  // namespace

void CDataField3D<float>::fillLayer(int axis, int64_t layer, float value) {
  const fieldTopology_t& t = topology;
  if (!layerInside(t, axis, layer)) return;
  float* d = data.data;
  switch (axis) {
    case 0:  // one voxel of every x row
      for (int64_t k = 0; k < t.nz; ++k)
        for (int64_t j = 0; j < t.ny; ++j) d[layer + t.nx * j + t.slice * k] = value;
      break;
    case 1:  // one row per z layer
      for (int64_t k = 0; k < t.nz; ++k) std::fill_n(d + t.nx * layer + t.slice * k, t.nx, value);
      break;
    default:  // one contiguous slice
      std::fill_n(d + t.slice * layer, t.slice, value);
      break;
  }
}

void CDataField3D<float>::copyLayer(int axis, int64_t dstLayer, int64_t srcLayer) {
  const fieldTopology_t& t = topology;
  if (!layerInside(t, axis, dstLayer) || !layerInside(t, axis, srcLayer) || dstLayer == srcLayer) return;
  float* d = data.data;
  switch (axis) {
    case 0:
      for (int64_t k = 0; k < t.nz; ++k) {
        float* row = d + t.slice * k;
        for (int64_t j = 0; j < t.ny; ++j, row += t.nx) row[dstLayer] = row[srcLayer];
      }
      break;
    case 1:
      for (int64_t k = 0; k < t.nz; ++k) {
        float* plane = d + t.slice * k;
        std::memcpy(plane + t.nx * dstLayer, plane + t.nx * srcLayer, static_cast<size_t>(t.nx) * sizeof(float));
      }
      break;
    default:
      std::memcpy(d + t.slice * dstLayer, d + t.slice * srcLayer, static_cast<size_t>(t.slice) * sizeof(float));
      break;
  }
}

// Faces.
void CDataField3D<float>::fillFaceXMin(float value) { fillLayer(0, 0, value); }
void CDataField3D<float>::fillFaceXMax(float value) { fillLayer(0, topology.nx - 1, value); }
void CDataField3D<float>::fillFaceYMin(float value) { fillLayer(1, 0, value); }
void CDataField3D<float>::fillFaceYMax(float value) { fillLayer(1, topology.ny - 1, value); }
void CDataField3D<float>::fillFaceZMin(float value) { fillLayer(2, 0, value); }
void CDataField3D<float>::fillFaceZMax(float value) { fillLayer(2, topology.nz - 1, value); }

// Layers next to the faces.
void CDataField3D<float>::fillBorderLayers3(float value) { fillLayer(0, 1, value); }
void CDataField3D<float>::fillBorderLayers(float value) { fillLayer(0, topology.nx - 2, value); }
void CDataField3D<float>::fillBorderLayers4(float value) { fillLayer(1, 1, value); }
void CDataField3D<float>::fillBorderLayers2(float value) { fillLayer(1, topology.ny - 2, value); }
void CDataField3D<float>::fillLayerZMinInner(float value) { fillLayer(2, 1, value); }
void CDataField3D<float>::fillLayerZMaxInner(float value) { fillLayer(2, topology.nz - 2, value); }

// Open faces: the face takes the layer next to it.
void CDataField3D<float>::copyBorderFromInner4() { copyLayer(0, 0, 1); }
void CDataField3D<float>::copyBorderFromInner() { copyLayer(0, topology.nx - 1, topology.nx - 2); }
void CDataField3D<float>::copyBorderFromInner5() { copyLayer(1, 0, 1); }
void CDataField3D<float>::copyBorderFromInner2() { copyLayer(1, topology.ny - 1, topology.ny - 2); }
void CDataField3D<float>::copyBorderFromInner6() { copyLayer(2, 0, 1); }
void CDataField3D<float>::copyBorderFromInner3() { copyLayer(2, topology.nz - 1, topology.nz - 2); }

// Mirrored faces: the face takes the layer two in.
void CDataField3D<float>::mirrorBorder4() { copyLayer(0, 0, 2); }
void CDataField3D<float>::mirrorBorder() { copyLayer(0, topology.nx - 1, topology.nx - 3); }
void CDataField3D<float>::mirrorBorder5() { copyLayer(1, 0, 2); }
void CDataField3D<float>::mirrorBorder2() { copyLayer(1, topology.ny - 1, topology.ny - 3); }
void CDataField3D<float>::mirrorBorder6() { copyLayer(2, 0, 2); }
void CDataField3D<float>::mirrorBorder3() { copyLayer(2, topology.nz - 1, topology.nz - 3); }

// Second ring along z.
void CDataField3D<float>::copyBorderZ2() { copyLayer(2, 1, 2); }
void CDataField3D<float>::copyBorderZ() { copyLayer(2, topology.nz - 2, topology.nz - 3); }

}  // namespace dravcore
