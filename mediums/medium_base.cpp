#include "mediums/medium_base.h"

#include <cmath>

#include "core_system/thread_pool.h"

namespace dravcore {
namespace mediums {

mdScalarBase_t::~mdScalarBase_t() = default;
mdVectorBase_t::~mdVectorBase_t() = default;
void mdScalarBase_t::prepare() {}
void mdVectorBase_t::prepare() {}

void destroy(mdScalarBase_t* m) {
  if (!m) return;
  m->~mdScalarBase_t();
  alignedFree(m);
}

void destroy(mdVectorBase_t* m) {
  if (!m) return;
  m->~mdVectorBase_t();
  alignedFree(m);
}

bbox_t<float> fieldRef_t::bounds() const {
  const std::shared_ptr<fieldGrid_t> field = ref.lock();
  if (!field || field->empty()) return emptyBox();
  return field->worldBounds();
}

bool isValidBox(const bbox_t<float>& box) {
  for (int a = 0; a < 3; ++a) {
    if (!std::isfinite(box.min[a]) || !std::isfinite(box.max[a])) return false;
    if (!(box.max[a] >= box.min[a])) return false;
  }
  return true;
}

void prepareThenWait(mdScalarBase_t* input) {
  if (input) input->prepare();
  globalThreadPool().barrier();
}

void prepareThenWait(mdVectorBase_t* input) {
  if (input) input->prepare();
  globalThreadPool().barrier();
}

mdScalarBase_t* mdScalarNull_t::clone() const { return create<mdScalarNull_t>(); }
mdVectorBase_t* mdVectorNull_t::clone() const { return create<mdVectorNull_t>(); }
mdScalarBase_t* mdScalarConstant_t::clone() const { return create<mdScalarConstant_t>(m_value[0]); }
mdVectorBase_t* mdVectorConstant_t::clone() const { return create<mdVectorConstant_t>(m_r[0], m_g[0], m_b[0]); }

}  // namespace mediums
}  // namespace dravcore
