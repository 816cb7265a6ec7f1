// Bound parameters read straight from this library's own scalar shaders. When the renderer
// names the instance a parameter is bound to (its optional mi_param_source) and that
// instance is a ReadVDBGridScalar or ReadFieldScalar of this library, a march samples the
// instance's grid or field itself: the same values as through mi_phen_call, without the
// renderer's call chain at every sample.
#pragma once

#include "math/field3d.h"
#include "mray_shader.h"
#include "mray_shaders/grid_sampler.h"

namespace vlxmi {

struct DirectScalar {
  enum Kind {
    kCall,   // not one of ours (or not known): read through the renderer
    kZero,   // the instance gives 0 everywhere
    kGrid,   // ReadVDBGridScalar: grid->sampleObject(object-space point)
    kField,  // ReadFieldScalar: field->sampleTrilinear(current point)
  };
  Kind kind = kCall;
  const ScalarGridSampler* grid = nullptr;
  const dravcore::CDataField3D<float>* field = nullptr;
};

// How the bound parameter `param` of the running shader can be read.
DirectScalar directScalarSource(miState* state, const void* param);

// The shader-specific parts: true when `source` runs that shader, with `out` set.
bool vdbScalarSource(miState* state, const miParamSource& source, DirectScalar& out);
bool fieldScalarSource(miState* state, const miParamSource& source, DirectScalar& out);

}  // namespace vlxmi
