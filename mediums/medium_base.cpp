// The medium contract's shared parts: freeing graphs, their measures, field bounds, prepare walks.
#include "mediums/medium_base.h"

#include <cmath>
#include <string>
#include <vector>

#include "core_system/logging.h"

namespace dravcore {
namespace mediums {

mdScalarBase_t::~mdScalarBase_t() = default;
mdVectorBase_t::~mdVectorBase_t() = default;
void mdScalarBase_t::prepare() {}
void mdVectorBase_t::prepare() {}

namespace {

// A medium whose last holder let go, waiting to be freed.
struct unheld_t {
  mdScalarBase_t* scalar;
  mdVectorBase_t* colour;
};

// The mediums the outermost `destroy` on this thread frees; null outside one.
thread_local std::vector<unheld_t>* t_unheld = nullptr;

// Frees `first`, then every input it was the last holder of, in a loop: the destructor of a
// composite releases its inputs through `destroy`, which only queues them here.
void freeUnheld(unheld_t first) {
  if (t_unheld) {
    t_unheld->push_back(first);
    return;
  }
  std::vector<unheld_t> queue{first};
  t_unheld = &queue;
  while (!queue.empty()) {
    const unheld_t m = queue.back();
    queue.pop_back();
    if (m.scalar) {
      m.scalar->~mdScalarBase_t();
      alignedFree(m.scalar);
    } else {
      m.colour->~mdVectorBase_t();
      alignedFree(m.colour);
    }
  }
  t_unheld = nullptr;
}

}  // namespace

namespace {
thread_local graphMeasure_t* t_measure = nullptr;
}  // namespace

graphMeasure_t* constructionMeasure() { return t_measure; }

graphMeasure_t* exchangeConstructionMeasure(graphMeasure_t* measure) {
  graphMeasure_t* const previous = t_measure;
  t_measure = measure;
  return previous;
}

void logRefusedGraph() {
  logError(("[Medium]: A medium graph deeper than " + std::to_string(kMaxMediumDepth) + " levels or of more than " +
            std::to_string(kMaxMediumNodes) + " nodes is refused!")
               .c_str());
}

void destroy(mdScalarBase_t* m) {
  if (m && m->dropHolder()) freeUnheld({m, nullptr});
}

void destroy(mdVectorBase_t* m) {
  if (m && m->dropHolder()) freeUnheld({nullptr, m});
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

namespace {

thread_local prepareWalk_t* t_walk = nullptr;

// The place of `key` in an open-addressing table of `size` places (a power of two).
int64_t homeOf(const void* key, int64_t size) {
  const uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 6) * 0x9E3779B97F4A7C15ull;
  return static_cast<int64_t>(h >> 32) & (size - 1);
}

template <class M>
void prepareOnce(M* input) {
  if (!input) return;
  if (t_walk) {
    if (t_walk->firstMeeting(input)) input->prepare();
    return;
  }
  prepareWalk_t walk;
  walk.firstMeeting(input);
  input->prepare();
}

}  // namespace

prepareWalk_t::prepareWalk_t() : m_outer(t_walk) { t_walk = this; }

prepareWalk_t::~prepareWalk_t() { t_walk = m_outer; }

bool prepareWalk_t::firstMeeting(const void* medium) {
  if (2 * (m_count + 1) > m_size) {
    // Twice the places, every address placed again; without the memory every meeting is a first.
    GArray<const void*> grown;
    if (!grown.resize(2 * m_size)) return true;
    for (int64_t i = 0; i < m_size; ++i) {
      const void* key = m_places[i];
      if (!key) continue;
      int64_t at = homeOf(key, grown.size);
      while (grown.data[at]) at = (at + 1) & (grown.size - 1);
      grown.data[at] = key;
    }
    m_heap = std::move(grown);
    m_places = m_heap.data;
    m_size = m_heap.size;
  }
  int64_t at = homeOf(medium, m_size);
  while (m_places[at]) {
    if (m_places[at] == medium) return false;
    at = (at + 1) & (m_size - 1);
  }
  m_places[at] = medium;
  ++m_count;
  return true;
}

void prepareInput(mdScalarBase_t* input) { prepareOnce(input); }
void prepareInput(mdVectorBase_t* input) { prepareOnce(input); }

mdScalarBase_t* mdScalarNull_t::clone() const { return create<mdScalarNull_t>(); }
mdVectorBase_t* mdVectorNull_t::clone() const { return create<mdVectorNull_t>(); }
mdScalarBase_t* mdScalarConstant_t::clone() const { return create<mdScalarConstant_t>(m_value[0]); }
mdVectorBase_t* mdVectorConstant_t::clone() const { return create<mdVectorConstant_t>(m_r[0], m_g[0], m_b[0]); }

}  // namespace mediums
}  // namespace dravcore
