// The medium contract: a medium maps a world position to a scalar or to an RGB colour.
// Mediums form graphs (every composite holds its inputs), are sampled 8 points at a time by
// the integrators and one point at a time by the shaders, and are prepared collectively by
// every participant of a pool job before sampling.
//
// Storage: every medium lives in 64-byte aligned storage, is made by `create` (null when
// memory runs out, nothing throws) and released by `destroy`. A medium does not change once
// built (prepare only fills the fields it references), so a composite shares the inputs made
// by `create` (a count of holders) and copies only those that live elsewhere, e.g. on the
// stack: a chain of N mediums takes N mediums' memory. The last `destroy` of a medium frees
// it and releases its inputs in a loop, never by recursion, so a deep chain cannot exhaust
// the stack on its way out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core_system/garray.h"
#include "core_system/memory.h"
#include "math/avxsf.h"
#include "math/bbox.h"
#include "math/field_stream.h"
#include "math/vec.h"

namespace dravcore {
namespace mediums {

// Class codes; the two families are numbered separately. They are also the node codes of the
// packed medium-graph file.
enum scalarKind_t : uint64_t {
  kScalarNull = 1,
  kScalarConstant = 2,
  kFieldSingle = 3,
  kScalarLUTFilter = 4,
  kShadowmap = 5,
  kMultipleScattering = 6,
  kScalarMath = 7,
  kScalarUnaryMath = 8,
  kVector2Scalar = 9,
  kNoiseScalar = 10,
  kScalarMemo = 0x8000000000000000ull,  // a sampling plan's shared medium; never packed
};
enum colourKind_t : uint64_t {
  kVectorNull = 1,
  kVectorConstant = 2,
  k1FieldToRGB = 3,
  k3FieldToRGB = 4,
  kRGBLUTFilter = 5,
  k1Scalar2Vector = 6,
  k3Scalar2Vector = 7,
  kVectorScalarMath = 8,
  kBlackbody = 9,
  kVectorMath = 10,
  kVectorUtility = 11,
  kIncandCollector = 0x8000000000000000ull,  // the preview's collector; never packed
  kColourMemo = 0x8000000000000001ull,       // a sampling plan's shared medium; never packed
};

// Validity, bounds and packing recurse through a graph and visit a shared input once per use,
// so `create` refuses a graph deeper than
// kMaxMediumDepth levels or of more than kMaxMediumNodes nodes counted that way, with the
// line "[Medium]: A medium graph deeper than 4096 levels or of more than 1048576 nodes is
// refused!" (an error). A medium that takes one input more than once (a math medium with
// the same medium as both operands) evaluates it once per sample or packet and counts it
// once, so the count bounds what one sample of the graph costs when sampled directly: a chain in
// which each medium takes the previous one twice costs one evaluation per level, not two to
// the depth. The evaluators sample through a sampling plan (medium_plan.h), which evaluates
// each distinct medium once per sample or packet, and prepare a graph in one walk
// (prepareWalk_t), which prepares each distinct medium once: a graph whose mediums take
// shared inputs (a diamond) costs one evaluation per distinct medium, never more than the
// count.
constexpr int64_t kMaxMediumDepth = 4096;
constexpr int64_t kMaxMediumNodes = int64_t(1) << 20;

// The depth and node count of the inputs taken by the medium under construction.
struct graphMeasure_t {
  int64_t depth = 0, nodes = 0;
};
// The measure of this thread's innermost `create` under way (null outside one); the exchange
// returns the previous one.
graphMeasure_t* constructionMeasure();
graphMeasure_t* exchangeConstructionMeasure(graphMeasure_t* measure);
void logRefusedGraph();

// The count of holders of a medium made by `create` (mediums built elsewhere are never
// shared), and the size of its graph.
class mdShared_t {
 public:
  mdShared_t() = default;
  mdShared_t(const mdShared_t&) {}  // a copy is a new medium with its own count
  mdShared_t& operator=(const mdShared_t&) { return *this; }

  bool shareable() const { return m_onHeap; }
  void markMadeByCreate(const graphMeasure_t& inputs) {
    m_onHeap = true;
    m_depth = inputs.depth + 1;
    m_nodes = inputs.nodes + 1;
  }
  void addHolder() const { m_holders.fetch_add(1, std::memory_order_relaxed); }
  // True when the caller was the last holder.
  bool dropHolder() const { return m_holders.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  int64_t graphDepth() const { return m_depth; }
  int64_t graphNodes() const { return m_nodes; }  // a shared input once per use

 private:
  mutable std::atomic<uint32_t> m_holders{1};
  bool m_onHeap = false;
  int64_t m_depth = 1, m_nodes = 1;
};

// Adds an input taken by the medium under construction to its measure.
inline void measureInput(const mdShared_t* input) {
  graphMeasure_t* const m = constructionMeasure();
  if (!m || !input) return;
  if (input->graphDepth() > m->depth) m->depth = input->graphDepth();
  m->nodes = input->graphNodes() > kMaxMediumNodes - m->nodes ? kMaxMediumNodes + 1 : m->nodes + input->graphNodes();
}

class mdScalarBase_t;
class mdVectorBase_t;

// The inputs a medium reads when it is sampled, in the order its constructor takes them
// (scalars and colours counted apart; an input taken twice is listed twice).
struct sampledInputs_t {
  static constexpr int kMost = 4;
  const mdScalarBase_t* scalars[kMost] = {};
  const mdVectorBase_t* colours[kMost] = {};
  int scalarCount = 0, colourCount = 0;

  void add(const mdScalarBase_t* m) { scalars[scalarCount++] = m; }
  void add(const mdVectorBase_t* m) { colours[colourCount++] = m; }
};

class mdScalarBase_t : public mdShared_t {
 public:
  virtual ~mdScalarBase_t();
  // A new medium equal to this one (it shares the inputs); null when memory runs out.
  virtual mdScalarBase_t* clone() const = 0;
  virtual avxsf sample8(const vec3_t<avxsf>& points) const = 0;
  virtual float sample(const vec3_t<float>& point) const = 0;
  // True only when the value is certainly 0 (exactly) at all 8 points.
  virtual bool isZero8(const vec3_t<avxsf>& points) const = 0;
  // Every referenced field alive and every input valid. Sample only valid mediums.
  virtual bool isValid() const = 0;
  // The empty box when invalid or without extent.
  virtual bbox_t<float> bounds() const = 0;
  // Collective: every participant of one pool job calls it on the same root.
  virtual void prepare();
  virtual uint64_t kind() const = 0;
  // What sampling reads: none for a leaf, nor for a medium that reads only the maps its
  // prepare fills.
  virtual sampledInputs_t sampledInputs() const { return {}; }
  // The same medium on other inputs, given in sampledInputs' places; null when memory runs out.
  virtual mdScalarBase_t* withInputs(const sampledInputs_t&) const { return clone(); }
};

class mdVectorBase_t : public mdShared_t {
 public:
  virtual ~mdVectorBase_t();
  virtual mdVectorBase_t* clone() const = 0;
  virtual vec3_t<avxsf> sample8(const vec3_t<avxsf>& points) const = 0;
  virtual vec3_t<float> sample(const vec3_t<float>& point) const = 0;
  virtual bool isZero8(const vec3_t<avxsf>& points) const = 0;
  virtual bool isValid() const = 0;
  virtual bbox_t<float> bounds() const = 0;
  virtual void prepare();
  virtual uint64_t kind() const = 0;
  virtual sampledInputs_t sampledInputs() const { return {}; }
  virtual mdVectorBase_t* withInputs(const sampledInputs_t&) const { return clone(); }
};

// ------------------------------------------------------------------ storage
template <class T>
struct hasComplete {
  template <class U>
  static auto test(int) -> decltype(std::declval<const U&>().complete(), std::true_type());
  template <class>
  static std::false_type test(...);
  static constexpr bool value = decltype(test<T>(0))::value;
};

void destroy(mdScalarBase_t* m);
void destroy(mdVectorBase_t* m);

// Builds a T in 64-byte aligned storage. Null when the storage cannot be had or when the
// medium could not take its inputs (it reports that through complete()).
template <class T, class... A>
T* create(A&&... args) {
  static_assert(alignof(T) <= kBufferAlignment, "medium alignment");
  void* p = alignedAlloc(sizeof(T));
  if (!p) return nullptr;
  graphMeasure_t inputs;
  graphMeasure_t* const outer = exchangeConstructionMeasure(&inputs);
  T* m = new (p) T(std::forward<A>(args)...);
  exchangeConstructionMeasure(outer);
  m->markMadeByCreate(inputs);
  if (m->graphDepth() > kMaxMediumDepth || m->graphNodes() > kMaxMediumNodes) {
    destroy(m);
    logRefusedGraph();
    return nullptr;
  }
  if constexpr (hasComplete<T>::value) {
    if (!m->complete()) {
      destroy(m);
      return nullptr;
    }
  }
  return m;
}

struct mediumDeleter_t {
  void operator()(mdScalarBase_t* m) const { destroy(m); }
  void operator()(mdVectorBase_t* m) const { destroy(m); }
};
// A held input: the composite releases it with itself.
using scalarInput_t = std::unique_ptr<mdScalarBase_t, mediumDeleter_t>;
using colourInput_t = std::unique_ptr<mdVectorBase_t, mediumDeleter_t>;

// `m` itself, one holder more, when `create` made it; a clone otherwise. Null for a null
// medium or when memory runs out.
inline scalarInput_t cloneInput(const mdScalarBase_t* m) {
  scalarInput_t input(m && m->shareable() ? const_cast<mdScalarBase_t*>(m) : (m ? m->clone() : nullptr));
  if (input && input.get() == m) m->addHolder();
  measureInput(input.get());
  return input;
}
inline colourInput_t cloneInput(const mdVectorBase_t* m) {
  colourInput_t input(m && m->shareable() ? const_cast<mdVectorBase_t*>(m) : (m ? m->clone() : nullptr));
  if (input && input.get() == m) m->addHolder();
  measureInput(input.get());
  return input;
}

// `held` once more when `m` is the medium it was taken from, else cloneInput(m): a medium
// that takes one input twice holds it twice but counts it once, as it evaluates it once.
inline scalarInput_t cloneInputAgain(const scalarInput_t& held, const mdScalarBase_t* from, const mdScalarBase_t* m) {
  if (!held || m != from) return cloneInput(m);
  held->addHolder();
  return scalarInput_t(held.get());
}
inline colourInput_t cloneInputAgain(const colourInput_t& held, const mdVectorBase_t* from, const mdVectorBase_t* m) {
  if (!held || m != from) return cloneInput(m);
  held->addHolder();
  return colourInput_t(held.get());
}

// ------------------------------------------------------------------ fields
// A weak reference to a field with the raw pointer used for sampling; it never keeps the
// field alive.
struct fieldRef_t {
  std::weak_ptr<fieldGrid_t> ref;
  const fieldGrid_t* raw = nullptr;

  fieldRef_t() = default;
  explicit fieldRef_t(const std::shared_ptr<fieldGrid_t>& field) : ref(field), raw(field.get()) {}
  // A fresh reference through a temporary lock: empty when the field is gone.
  fieldRef_t relocked() const { return fieldRef_t(ref.lock()); }
  bool alive() const { return raw != nullptr && !ref.expired(); }
  // The field's world box; the empty box when the field is gone or holds no voxels.
  bbox_t<float> bounds() const;
};

// ------------------------------------------------------------------ helpers
// The empty box (no extent); bboxUnion with it changes nothing.
using dravcore::emptyBox;
// No NaN or infinite component and max >= min on every axis.
bool isValidBox(const bbox_t<float>& box);
// One step of a composite's collective prepare: the input's prepare, skipped when this
// thread's walk has met the input already. No barrier: a medium with collective work of its
// own (a light map's solve) begins and ends it with the pool's barrier, and the others have
// none, so every participant meets the same barriers whether or not it skips.
void prepareInput(mdScalarBase_t* input);
void prepareInput(mdVectorBase_t* input);

// A walk of collective prepares on this thread: while one is open, every medium is prepared
// once however many mediums take it, and a diamond of N distinct mediums costs N prepares.
// Without one, each prepareInput opens a walk of its own for the input's graph. Walks nest
// (the innermost is used); a walk whose memory runs out prepares a shared input once per use.
class prepareWalk_t {
 public:
  prepareWalk_t();
  ~prepareWalk_t();
  prepareWalk_t(const prepareWalk_t&) = delete;
  prepareWalk_t& operator=(const prepareWalk_t&) = delete;

  // True the first time `medium` is met by this walk (and on every meeting after memory ran out).
  bool firstMeeting(const void* medium);

 private:
  // The addresses met, open addressing (null for a free place): in the walk itself while they
  // fit, so an ordinary graph's prepare allocates nothing.
  static constexpr int64_t kInlinePlaces = 64;
  const void* m_inline[kInlinePlaces] = {};
  GArray<const void*> m_heap;
  const void** m_places = m_inline;
  int64_t m_size = kInlinePlaces, m_count = 0;
  prepareWalk_t* m_outer;
};

// Exact zero in every lane (NaN is not zero).
inline bool allZero(avxsf v) { return allLanes(cmpEq(v, avxsf::zero())); }
inline bool allZero(const vec3_t<avxsf>& v) { return allZero(v.x) && allZero(v.y) && allZero(v.z); }

// ------------------------------------------------------------------ Null and Constant
class mdScalarNull_t final : public mdScalarBase_t {
 public:
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>&) const override { return avxsf::zero(); }
  float sample(const vec3_t<float>&) const override { return 0.0f; }
  bool isZero8(const vec3_t<avxsf>&) const override { return true; }
  bool isValid() const override { return true; }
  bbox_t<float> bounds() const override { return emptyBox(); }
  uint64_t kind() const override { return kScalarNull; }
};

class mdVectorNull_t final : public mdVectorBase_t {
 public:
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>&) const override { return vec3_t<avxsf>(avxsf::zero()); }
  vec3_t<float> sample(const vec3_t<float>&) const override { return vec3_t<float>(0.0f); }
  bool isZero8(const vec3_t<avxsf>&) const override { return true; }
  bool isValid() const override { return true; }
  bbox_t<float> bounds() const override { return emptyBox(); }
  uint64_t kind() const override { return kVectorNull; }
};

class mdScalarConstant_t final : public mdScalarBase_t {
 public:
  explicit mdScalarConstant_t(float value) : m_value(value), m_zero(value == 0.0f) {}
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>&) const override { return m_value; }
  float sample(const vec3_t<float>&) const override { return m_value[0]; }
  bool isZero8(const vec3_t<avxsf>&) const override { return m_zero; }
  bool isValid() const override { return true; }
  bbox_t<float> bounds() const override { return emptyBox(); }
  uint64_t kind() const override { return kScalarConstant; }
  float value() const { return m_value[0]; }

 private:
  avxsf m_value;
  bool m_zero;
};

class mdVectorConstant_t final : public mdVectorBase_t {
 public:
  mdVectorConstant_t(float r, float g, float b) : m_r(r), m_g(g), m_b(b), m_zero(r == 0.0f && g == 0.0f && b == 0.0f) {}
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>&) const override { return {m_r, m_g, m_b}; }
  vec3_t<float> sample(const vec3_t<float>&) const override { return {m_r[0], m_g[0], m_b[0]}; }
  bool isZero8(const vec3_t<avxsf>&) const override { return m_zero; }
  bool isValid() const override { return true; }
  bbox_t<float> bounds() const override { return emptyBox(); }
  uint64_t kind() const override { return kVectorConstant; }
  vec3_t<float> colour() const { return {m_r[0], m_g[0], m_b[0]}; }

 private:
  avxsf m_r, m_g, m_b;
  bool m_zero;
};

}  // namespace mediums
}  // namespace dravcore
