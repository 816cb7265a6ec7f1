// Sampling plans: a medium graph's roots made ready so each distinct medium runs once a sample.
#include "mediums/medium_plan.h"

namespace dravcore {
namespace mediums {

namespace {

thread_local samplingScope_t* t_scope = nullptr;

// The stand-in of a shared medium: its value for the points of the scope's current call is
// computed once and kept in its place of the scope.
template <class Base, class Value8, class Value1, uint64_t Kind>
class memo_t final : public Base {
 public:
  using input_t = std::unique_ptr<Base, mediumDeleter_t>;
  // The target is held, not measured: the rebuilt graph evaluates it at most once per call,
  // so the stand-in counts as one medium.
  memo_t(const Base* target, const samplingPlan_t* plan, int64_t place)
      : m_target(hold(target)), m_plan(plan), m_place(place) {}
  bool complete() const { return m_target != nullptr; }

  Base* clone() const override { return create<memo_t>(m_target.get(), m_plan, m_place); }
  Value8 sample8(const vec3_t<avxsf>& p) const override {
    return kept<Value8>(&slot_t::at8, &slot_t::value8, [&] { return m_target->sample8(p); });
  }
  Value1 sample(const vec3_t<float>& p) const override {
    return kept<Value1>(&slot_t::at1, &slot_t::value1, [&] { return m_target->sample(p); });
  }
  bool isZero8(const vec3_t<avxsf>& p) const override {
    return kept<bool>(&slot_t::atZero, &slot_t::zero, [&] { return m_target->isZero8(p); });
  }
  bool isValid() const override { return m_target->isValid(); }
  bbox_t<float> bounds() const override { return m_target->bounds(); }
  uint64_t kind() const override { return Kind; }

 private:
  using slot_t = samplingScope_t::slot_t;

  // The value of `eval` for the scope's current call, computed on the first request.
  template <class V, class Stored, class Eval>
  V kept(uint64_t slot_t::*at, Stored slot_t::*stored, Eval eval) const {
    samplingScope_t* scope = samplingScope_t::openFor(m_plan);
    if (!scope) return eval();
    slot_t& s = scope->slot(m_place);
    if (s.*at != scope->call()) {
      put(s.*stored, eval());
      s.*at = scope->call();
    }
    return get(s.*stored, V());
  }
  static input_t hold(const Base* m) {
    if (!m || !m->shareable()) return input_t(m ? m->clone() : nullptr);
    m->addHolder();
    return input_t(const_cast<Base*>(m));
  }
  template <class T>
  static void put(vec3_t<T>& to, const vec3_t<T>& v) {
    to = v;
  }
  template <class T>
  static void put(vec3_t<T>& to, const T& v) {
    to.x = v;
  }
  static void put(bool& to, bool v) { to = v; }
  static bool get(bool from, bool) { return from; }
  template <class T>
  static vec3_t<T> get(const vec3_t<T>& from, vec3_t<T>) {
    return from;
  }
  template <class T>
  static T get(const vec3_t<T>& from, T) {
    return from.x;
  }

  input_t m_target;
  const samplingPlan_t* m_plan;
  int64_t m_place;
};

using scalarMemo_t = memo_t<mdScalarBase_t, avxsf, float, kScalarMemo>;
using colourMemo_t = memo_t<mdVectorBase_t, vec3_t<avxsf>, vec3_t<float>, kColourMemo>;

// One distinct medium of the graph: how many mediums (or roots) take it, and what stands for
// it in the rebuilt graph.
struct planNode_t {
  const mdScalarBase_t* scalar;
  const mdVectorBase_t* colour;
  int64_t uses;
  const mdScalarBase_t* scalarStand;
  const mdVectorBase_t* colourStand;
};

// The distinct mediums reached through sampled inputs, each after its inputs, and the place of
// each address in an open-addressing table.
class graphIndex_t {
 public:
  // The node of `m`, counted once more; a new one (after its inputs) when first met. -1 when
  // memory runs out.
  template <class M>
  int64_t visit(const M* m) {
    int64_t at = 0;
    if (!findOrPlace(m, at)) return -1;
    if (m_table.data[at].node >= 0) {
      ++m_nodes.data[m_table.data[at].node].uses;
      return m_table.data[at].node;
    }
    // An input the medium takes twice it evaluates once: it counts as one use.
    const sampledInputs_t in = m->sampledInputs();
    for (int i = 0; i < in.scalarCount; ++i)
      if (!takenBefore(in.scalars, i) && visit(in.scalars[i]) < 0) return -1;
    for (int i = 0; i < in.colourCount; ++i)
      if (!takenBefore(in.colours, i) && visit(in.colours[i]) < 0) return -1;
    // The inputs may have grown the table: find the place again.
    if (!findOrPlace(m, at)) return -1;
    planNode_t node{nullptr, nullptr, 1, nullptr, nullptr};
    setMedium(node, m);
    if (!m_nodes.push_back(node)) return -1;
    m_table.data[at].node = m_nodes.size - 1;
    return m_nodes.size - 1;
  }
  template <class M>
  int64_t nodeOf(const M* m) const {
    int64_t at = homeOf(m);
    while (m_table.data[at].key != m) at = (at + 1) & (m_table.size - 1);
    return m_table.data[at].node;
  }
  GArray<planNode_t>& nodes() { return m_nodes; }

 private:
  struct place_t {
    const void* key;
    int64_t node;  // -1 while its inputs are visited
  };
  template <class M>
  static bool takenBefore(const M* const* list, int i) {
    for (int k = 0; k < i; ++k)
      if (list[k] == list[i]) return true;
    return false;
  }
  static void setMedium(planNode_t& n, const mdScalarBase_t* m) { n.scalar = m; }
  static void setMedium(planNode_t& n, const mdVectorBase_t* m) { n.colour = m; }
  int64_t homeOf(const void* key) const {
    const uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 6) * 0x9E3779B97F4A7C15ull;
    return static_cast<int64_t>(h >> 32) & (m_table.size - 1);
  }
  // The place of `key`, a new one (node -1) when it is not there yet.
  bool findOrPlace(const void* key, int64_t& at) {
    if (2 * (m_placed + 1) > m_table.size && !grow()) return false;
    at = homeOf(key);
    while (m_table.data[at].key) {
      if (m_table.data[at].key == key) return true;
      at = (at + 1) & (m_table.size - 1);
    }
    m_table.data[at] = {key, -1};
    ++m_placed;
    return true;
  }
  bool grow() {
    GArray<place_t> old = std::move(m_table);
    if (!m_table.resize(old.size ? 2 * old.size : 64)) return false;
    for (const place_t& p : old) {
      if (!p.key) continue;
      int64_t at = homeOf(p.key);
      while (m_table.data[at].key) at = (at + 1) & (m_table.size - 1);
      m_table.data[at] = p;
    }
    return true;
  }

  GArray<place_t> m_table;
  int64_t m_placed = 0;
  GArray<planNode_t> m_nodes;
};

// What stands for `m` in the rebuilt graph: m, or m rebuilt on `rebuildOn`, behind a stand-in
// with the next place when shared; `own` takes what is made. Null when memory runs out.
template <class Memo, class M>
const M* standIn(const M* m, const sampledInputs_t* rebuildOn, bool shared, const samplingPlan_t* plan, int64_t& places,
                 GArray<M*>& own) {
  if (rebuildOn) {
    M* rebuilt = m->withInputs(*rebuildOn);
    if (!rebuilt || !own.push_back(rebuilt)) {
      destroy(rebuilt);
      return nullptr;
    }
    m = rebuilt;
  }
  if (shared) {
    M* stand = create<Memo>(m, plan, places++);
    if (!stand || !own.push_back(stand)) {
      destroy(stand);
      return nullptr;
    }
    m = stand;
  }
  return m;
}

}  // namespace

samplingPlan_t::~samplingPlan_t() { release(); }

void samplingPlan_t::release() {
  for (mdScalarBase_t* m : m_ownScalars) destroy(m);
  for (mdVectorBase_t* m : m_ownColours) destroy(m);
  m_ownScalars.resize(0);
  m_ownColours.resize(0);
  m_shared = 0;
}

bool samplingPlan_t::build(const mdScalarBase_t* const* scalars, int scalarCount, const mdVectorBase_t* const* colours,
                           int colourCount) {
  release();
  for (int i = 0; i < kMostRoots; ++i) {
    m_scalars[i] = i < scalarCount ? scalars[i] : nullptr;
    m_colours[i] = i < colourCount ? colours[i] : nullptr;
  }
  graphIndex_t index;
  for (const mdScalarBase_t* m : m_scalars)
    if (m && index.visit(m) < 0) return false;
  for (const mdVectorBase_t* m : m_colours)
    if (m && index.visit(m) < 0) return false;
  GArray<planNode_t>& nodes = index.nodes();
  bool shared = false;
  for (const planNode_t& n : nodes) shared = shared || n.uses > 1;
  if (!shared) return true;

  // Inputs come before the mediums that take them: each medium finds its inputs' stand-ins
  // ready, is rebuilt on them when one differs, and gets a stand-in of its own when shared.
  for (planNode_t& n : nodes) {
    const sampledInputs_t own = n.scalar ? n.scalar->sampledInputs() : n.colour->sampledInputs();
    sampledInputs_t in = own;
    bool differs = false;
    for (int i = 0; i < in.scalarCount; ++i) {
      in.scalars[i] = nodes.data[index.nodeOf(own.scalars[i])].scalarStand;
      differs = differs || in.scalars[i] != own.scalars[i];
    }
    for (int i = 0; i < in.colourCount; ++i) {
      in.colours[i] = nodes.data[index.nodeOf(own.colours[i])].colourStand;
      differs = differs || in.colours[i] != own.colours[i];
    }
    const sampledInputs_t* rebuildOn = differs ? &in : nullptr;
    if (n.scalar) n.scalarStand = standIn<scalarMemo_t>(n.scalar, rebuildOn, n.uses > 1, this, m_shared, m_ownScalars);
    else n.colourStand = standIn<colourMemo_t>(n.colour, rebuildOn, n.uses > 1, this, m_shared, m_ownColours);
    if (!n.scalarStand && !n.colourStand) {
      release();
      return false;
    }
  }
  for (const mdScalarBase_t*& m : m_scalars)
    if (m) m = nodes.data[index.nodeOf(m)].scalarStand;
  for (const mdVectorBase_t*& m : m_colours)
    if (m) m = nodes.data[index.nodeOf(m)].colourStand;
  return true;
}

samplingScope_t::samplingScope_t(const samplingPlan_t& plan) : m_plan(&plan), m_outer(t_scope) {
  if (plan.sharedCount() > 0 && m_slots.resize(plan.sharedCount())) t_scope = this;
}

samplingScope_t::~samplingScope_t() {
  if (t_scope == this) t_scope = m_outer;
}

samplingScope_t* samplingScope_t::openFor(const samplingPlan_t* plan) {
  samplingScope_t* scope = t_scope;
  return scope && scope->m_plan == plan ? scope : nullptr;
}

}  // namespace mediums
}  // namespace dravcore
