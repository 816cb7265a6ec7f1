// Slice displays: an axis-aligned plane through a field drawn as colour-ramped quads
// (scalar slice) or as coloured line segments along a vector given by three component
// fields (vector slice), each with an optional statistics label, plus the voxel ruler and
// the field box the slice nodes show beside them.
//
// The plane lies on axis 0 (x), 1 (y) or any other value (z), at a world coordinate or at a
// fraction of the field's span between its first and last voxel centres; it exists only
// when lo <= coordinate < hi on that axis. Samples interpolate linearly between the two
// voxel layers around the plane (the lower layer kept within [0, n - 2]) and are taken at
// the voxel centres of the plane. A sample (or vector length) that is NaN takes ramp entry 0.
#pragma once

#include <cstdint>

#include "display/text_label.h"
#include "math/color_gradient.h"
#include "math/field3d.h"

namespace dravcore {

// What both slices share: a statistics label drawn with the slice, and the channel, which
// the slice keeps unclamped while its label clamps it to 0..9.
class CGLSlicePrim : public CGLDrawPrimBase {
 public:
  CGLTextLabel statLabel;

  CGLSlicePrim();
  void setDrawChannel(int64_t channel) override;
};

// Colour quads (four vertices each, one colour per vertex).
class CGLSliseScalar : public CGLSlicePrim {
 public:
  GArray<vec3_t<float>> vertices;
  GArray<vec3_t<float>> colours;
  float maxValue = 0.0f;
  float minValue = 0.0f;
  GArray<float> samples;  // only while a slice is built

  void draw(uint64_t typeMask, int64_t channel) override;
  // The statistics label, drawn with the slice only, after every item (on top of them).
  void drawOverlay(uint64_t typeMask, int64_t channel) override;
  // The label's box while it has text, grown by the slice's first and far corner.
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) override;
  uint64_t typeCode() const override { return 32; }
};

// Coloured line segments (start and end vertex each).
class CGLSliseVec3 : public CGLSlicePrim {
 public:
  float maxLength = 0.0f;
  GArray<vec3_t<float>> vertices;
  GArray<vec3_t<float>> colours;
  float lineWidth = 1.0f;

  void draw(uint64_t typeMask, int64_t channel) override;
  // The statistics label, drawn with the slice only.
  void drawOverlay(uint64_t typeMask, int64_t channel) override;
  // The label's box while it has text, grown by the first and the last vertex.
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) override;
  uint64_t typeCode() const override { return 4; }
};

// Builds the scalar slice of `field`. False only when memory ran out (the slice is then
// empty, with an error line). With `showStat` the label reads
// "<name>; slc-rng:[min, max]; xyz=nx,ny,nz; vxsz=voxel"; a slice without quads leaves it empty.
bool ScalarSlice(CGLSliseScalar& slice, const CDataField3D<float>& field, const CColorGradient& ramp, int64_t axis,
                 float position, bool worldPositioning, bool showStat);

// Builds the vector slice of the component fields x, y, z: from each plane voxel a segment
// along the vector times lengthScale, coloured by the vector's length. False, with an empty
// slice, when the three grids differ (a warning) or memory ran out (an error). With
// `showStat` the label reads "slc-maxlen=max; xyz=nx,ny,nz; vxsz=voxel".
bool VectorSlice(CGLSliseVec3& slice, const CDataField3D<float>& x, const CDataField3D<float>& y,
                 const CDataField3D<float>& z, const CColorGradient& ramp, int64_t axis, bool showStat,
                 float lengthScale, float lineWidth, float position, bool worldPositioning);

// The voxel ruler: black lines of width 1, one per voxel layer on the field's faces at its
// lower x, y and z. An empty field gives none. False when memory ran out (no segments).
bool buildFieldRuler(CGLSegmentArray& ruler, const CDataField3D<float>& field);

// The box of the field's first and last voxel centres (line width 2, orange); an empty
// field gives no box. False when memory ran out.
bool buildFieldBox(CGLBBox& box, const CDataField3D<float>& field);

}  // namespace dravcore
