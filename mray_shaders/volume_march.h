// The volume march and the light loop shared by the volume shaders.
#pragma once

#include "mray_shader.h"

namespace vlxmi {

// The lights of the instance at `point` (internal space): per light the mean of its
// samples, each weighted by the Henyey-Greenstein phase (1 - g^2) / (1 + g^2 - 2 g cos)^1.5
// between the light direction and the ray direction (no 1 / (4 pi)); g is kept within
// [-0.999, 0.999]. Sets out (alpha 0) and returns it.
miColor* sampleLightsHG(miColor* out, const miVector* point, miState* state, float g);

// March along the ray of `state` over the VolumeShader parameters `params`, changing the
// colour in place: what lies behind is attenuated and the gathered light, times `scale`,
// added; alpha becomes a * T + (1 - T) with T the mean transmittance.
void volumeRayMarch(miColor* result, miState* state, const void* params, float scale);
// The shadow-ray march: result.rgb times the transmittance of the segment.
void volumeShadowMarch(miColor* result, miState* state, const void* params);

}  // namespace vlxmi
