// Linked only into the tests' copy of the shader library: lets a test set the render sample
// budget of the renders it starts, which the shipped library offers no way to change.
#include <cstdint>

#include "mray_shaders/volume_march.h"

extern "C" __attribute__((visibility("default"))) void vlxSetRenderSampleBudget(int64_t samples) {
  vlxmi::setRenderSampleBudget(samples);
}
