// Internal to the renderer stand-in: what its entry points, its scene reader and its renderer
// share.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "mray_renderer.h"

namespace mray {

// What the shaders' calls on one rendering thread reach through miState::renderer.
struct ThreadContext {
  Scene* scene;
  std::vector<std::array<float, 4>> buffers;  // one per binding
};

// The scene whose strings mi_db_access serves.
extern std::atomic<const Scene*> g_dbScene;

// A light's tag is this base plus its index in the scene.
constexpr miTag kLightTagBase = 0x40000000u;

inline float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace mray
