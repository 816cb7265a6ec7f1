// Light-ray packets of the shadow-map solve: eight sample points and one light become eight
// light rays; each is cut where it leaves the map's box or first meets an occluding
// triangle, then marched through the absorption one voxel layer at a time across its
// dominant axis, from the middle of the first layer it crosses inside the box, the light
// reaching each step written into the map by maximum.
#pragma once

#include "core_system/garray.h"
#include "mediums/md_shadowmap.h"
#include "mediums/ray_packet.h"

namespace dravcore {
namespace mediums {

// Eight rays travelling along `direction` (normalised), ray i through point i. `box` is the
// map's world box (min x, y, z, max x, y, z, as worldBounds gives it). Writes into the map
// that *step.toAux selects.
void traceParallelLightPacket(const shadowmapStep_t& step, const float points[3][8], const vec3_t<float>& direction,
                              float intensity, const float box[6], const mdShadowmapCommon_t& medium);
// Eight rays from the light at `position` to the eight points.
void tracePointLightPacket(const shadowmapStep_t& step, const float points[3][8], const vec3_t<float>& position,
                           float intensity, const float box[6], const mdShadowmapCommon_t& medium);

// The march of a packet whose org holds each ray's march start and marchLength its length
// (in units of dir): each ray steps one voxel of the map along its dominant axis (a stride
// of voxel / max |dir component| along itself), attenuated over its stride, and the
// transmittance so far times the intensity is splatted at every step. A packet stops once
// every ray is below 0.001 transmittance while all are still inside their march.
void marchLightPacket(const mdShadowmapCommon_t& medium, const rayPacket8_t& packet, float intensity, fieldGrid_t& map);

// Writes each point's value into the voxel whose cell holds it, keeping the larger of the two
// (an atomic maximum, so concurrent packets may share voxels). Points outside [0, n - 1.01)
// on some axis and values of 0 are not written.
void splatMaxToLightMap(const float points[3][8], const float values[8], fieldGrid_t& map);

// Gives `lights` the content of `incoming` (which gets the old lights back) and normalises
// every light's vector; a zero vector becomes (1, 0, 0).
void takeParallelLights(GArray<lighterLight_t>& lights, GArray<lighterLight_t>& incoming);

}  // namespace mediums
}  // namespace dravcore
