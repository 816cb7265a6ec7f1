// The math and conversion mediums: two inputs combined, a scalar and a constant, channels.
#include "mediums/md_math.h"

namespace dravcore {
namespace mediums {

namespace {

// kMathSwitch compares the weight itself: neither 0 nor NaN selects b.
avxsf pickB(avxsf w) { return cmpLt(w, avxsf::zero()) | cmpGt(w, avxsf::zero()); }

avxsf opAdd(avxsf a, avxsf b, avxsf w) { return a + b * w; }
avxsf opSub(avxsf a, avxsf b, avxsf w) { return a - b * w; }
// This computes (a x b) x w, while opMulRight below computes a x (b x w). The float rounding can
// differ between the two, and colourScalarOp8 picks opMulRight for multiply.
avxsf opMul(avxsf a, avxsf b, avxsf w) { return a * b * w; }
avxsf opMulRight(avxsf a, avxsf b, avxsf w) { return a * (b * w); }
// When b or w is 0, the divisor b x w is 0, so the result is plus or minus infinity, or NaN when a
// is also 0.
avxsf opDiv(avxsf a, avxsf b, avxsf w) { return a / (b * w); }
avxsf opMin(avxsf a, avxsf b, avxsf w) { return vmin(a, b * w); }
avxsf opMax(avxsf a, avxsf b, avxsf w) { return vmax(a, b * w); }
// The weight is not clamped. For example, a = 2, b = 6 and w = 0.25 give 3, w = 0 returns a, and w
// = 1 returns b.
avxsf opLerp(avxsf a, avxsf b, avxsf w) { return a + (b - a) * w; }
// The medium stores w broadcast to all lanes, so every lane of a packet takes the same branch.
avxsf opSwitch(avxsf a, avxsf b, avxsf w) { return select(pickB(w), b, a); }
// For example, a = 1, b = 3 and w = 0.5 give max(0, -0.5) = 0.
avxsf opSubClamp(avxsf a, avxsf b, avxsf w) { return vmax(avxsf::zero(), a - b * w); }
// This ignores b and w. It is the fallback for codes at or above kMathOps, and it fills the lerp
// and switch slots of the unary table.
avxsf opFirst(avxsf a, avxsf, avxsf) { return a; }

// The unary operations take the constant p in the second slot and ignore the third. uDiv with p =
// 0 gives an infinity or NaN.
avxsf uAdd(avxsf a, avxsf p, avxsf) { return a + p; }
avxsf uSub(avxsf a, avxsf p, avxsf) { return a - p; }
avxsf uMul(avxsf a, avxsf p, avxsf) { return a * p; }
avxsf uDiv(avxsf a, avxsf p, avxsf) { return a / p; }
avxsf uMin(avxsf a, avxsf p, avxsf) { return vmin(a, p); }
avxsf uMax(avxsf a, avxsf p, avxsf) { return vmax(a, p); }
avxsf uSubClamp(avxsf a, avxsf p, avxsf) { return vmax(avxsf::zero(), a - p); }

// op(0, 0) with the weight is exactly 0 (NaN is not).
bool keepsZero(binaryOp8_t fn, avxsf w) { return fn(avxsf::zero(), avxsf::zero(), w)[0] == 0.0f; }

// The same scalar operation and weight are applied to each channel independently.
vec3_t<avxsf> applyColour(binaryOp8_t fn, const vec3_t<avxsf>& a, const vec3_t<avxsf>& b, avxsf w) {
  return {fn(a.x, b.x, w), fn(a.y, b.y, w), fn(a.z, b.z, w)};
}

// broadcast fills all 8 lanes with one value, so the single-point sample() paths can reuse the
// 8-wide operations. lane0 then reads lane 0 back.
vec3_t<avxsf> broadcast(const vec3_t<float>& c) { return {avxsf(c.x), avxsf(c.y), avxsf(c.z)}; }
vec3_t<float> lane0(const vec3_t<avxsf>& c) { return {c.x[0], c.y[0], c.z[0]}; }

// a is taken by value, so the union grows the copy and the caller's box is untouched.
bbox_t<float> unionOf(bbox_t<float> a, const bbox_t<float>& b) {
  bboxUnion(a, b);
  return a;
}

}  // namespace

// The tables in the order of mathOp_t.
binaryOp8_t binaryOp8(uint64_t op) {
  // The table is indexed by the mathOp_t code. The static_assert keeps its length equal to
  // kMathOps, and any out-of-range code returns opFirst, which yields a.
  static const binaryOp8_t table[] = {opAdd, opSub, opMul, opDiv, opMin, opMax, opLerp, opSwitch, opSubClamp};
  static_assert(sizeof(table) / sizeof(table[0]) == kMathOps, "one function per operation");
  return op < kMathOps ? table[op] : opFirst;
}

// This differs from binaryOp8 only for multiply.
binaryOp8_t colourScalarOp8(uint64_t op) { return op == kMathMultiply ? opMulRight : binaryOp8(op); }

binaryOp8_t unaryOp8(uint64_t op) {
  // The lerp and switch slots hold opFirst, so a unary lerp or switch returns its input unchanged.
  static const binaryOp8_t table[] = {uAdd, uSub, uMul, uDiv, uMin, uMax, opFirst, opFirst, uSubClamp};
  static_assert(sizeof(table) / sizeof(table[0]) == kMathOps, "one function per operation");
  return op < kMathOps ? table[op] : opFirst;
}

// ------------------------------------------------------------------ mdScalarMath
mdScalarMath::mdScalarMath(const mdScalarBase_t* a, const mdScalarBase_t* b, float w, uint64_t op)
    : m_in({a, b}), m_w(w), m_fn(binaryOp8(op)), m_op(op), m_zeroKept(keepsZero(m_fn, m_w)) {}

// Both inputs are sampled through the input set, which evaluates a medium shared by both slots
// once. The result is then combined with the stored weight.
avxsf mdScalarMath::sample8(const vec3_t<avxsf>& p) const {
  avxsf v[2] = {};
  m_in.sample8(p, v);
  return m_fn(v[0], v[1], m_w);
}

// A packet reports zero only if the operation maps (0, 0) to exactly 0 and the inputs are zero.
// Divide never does, because 0 / (0 x w) is NaN.
bool mdScalarMath::isZero8(const vec3_t<avxsf>& p) const { return m_zeroKept && m_in.isZero8(p); }

bool mdScalarMath::isValid() const { return m_in.isValid(); }

// The weight is read back from lane 0 of the broadcast value. The constructor selects the function
// again from m_op.
mdScalarBase_t* mdScalarMath::clone() const { return create<mdScalarMath>(inputA(), inputB(), m_w[0], m_op); }

// The single point is broadcast to 8 lanes and lane 0 is read back, so point and packet sampling
// use identical arithmetic.
float mdScalarMath::sample(const vec3_t<float>& p) const {
  float v[2] = {};
  m_in.sample(p, v);
  return m_fn(avxsf(v[0]), avxsf(v[1]), m_w)[0];
}

// An invalid medium reports an empty box instead of its inputs' bounds.
bbox_t<float> mdScalarMath::bounds() const { return isValid() ? m_in.bounds() : emptyBox(); }

void mdScalarMath::prepare() { m_in.prepare(); }

// The input set adds its inputs in slot order, which is what withInputs reads back as scalars[0]
// and scalars[1].
sampledInputs_t mdScalarMath::sampledInputs() const {
  sampledInputs_t in;
  m_in.addTo(in);
  return in;
}

// This builds a new medium with the replaced inputs but the same weight and operation. The
// original is not changed.
mdScalarBase_t* mdScalarMath::withInputs(const sampledInputs_t& in) const {
  return create<mdScalarMath>(in.scalars[0], in.scalars[1], m_w[0], m_op);
}

// ------------------------------------------------------------------ mdScalarUnaryMath
mdScalarUnaryMath::mdScalarUnaryMath(const mdScalarBase_t* a, float p, uint64_t op)
    : m_a(cloneInput(a)), m_p(p), m_fn(unaryOp8(op)), m_op(op), m_zeroKept(m_fn(avxsf::zero(), m_p, m_p)[0] == 0.0f) {}

mdScalarBase_t* mdScalarUnaryMath::clone() const { return create<mdScalarUnaryMath>(m_a.get(), m_p[0], m_op); }

// p is passed as both the parameter and the unused third argument.
float mdScalarUnaryMath::sample(const vec3_t<float>& p) const { return m_fn(avxsf(m_a->sample(p)), m_p, m_p)[0]; }

sampledInputs_t mdScalarUnaryMath::sampledInputs() const {
  sampledInputs_t in;
  in.add(m_a.get());
  return in;
}

mdScalarBase_t* mdScalarUnaryMath::withInputs(const sampledInputs_t& in) const {
  // Only one scalar input exists, so only scalars[0] is read.
  return create<mdScalarUnaryMath>(in.scalars[0], m_p[0], m_op);
}

// ------------------------------------------------------------------ mdVectorMath
mdVectorMath::mdVectorMath(const mdVectorBase_t* a, const mdVectorBase_t* b, float w, uint64_t op)
    : m_in({a, b}), m_w(w), m_fn(binaryOp8(op)), m_op(op), m_zeroKept(keepsZero(m_fn, m_w)) {}

mdVectorBase_t* mdVectorMath::clone() const { return create<mdVectorMath>(inputA(), inputB(), m_w[0], m_op); }

vec3_t<avxsf> mdVectorMath::sample8(const vec3_t<avxsf>& p) const {
  vec3_t<avxsf> v[2] = {};
  m_in.sample8(p, v);
  // The two colours are combined channel by channel with the same weight.
  return applyColour(m_fn, v[0], v[1], m_w);
}

// The colours are broadcast to 8 lanes and only lane 0 is kept, matching sample8's arithmetic.
vec3_t<float> mdVectorMath::sample(const vec3_t<float>& p) const {
  vec3_t<float> v[2] = {};
  m_in.sample(p, v);
  return lane0(applyColour(m_fn, broadcast(v[0]), broadcast(v[1]), m_w));
}

// This follows the same rule as the scalar version: op(0, 0) must be exactly 0 and both colour
// inputs must be zero.
bool mdVectorMath::isZero8(const vec3_t<avxsf>& p) const { return m_zeroKept && m_in.isZero8(p); }

bool mdVectorMath::isValid() const { return m_in.isValid(); }

bbox_t<float> mdVectorMath::bounds() const { return isValid() ? m_in.bounds() : emptyBox(); }

void mdVectorMath::prepare() { m_in.prepare(); }

sampledInputs_t mdVectorMath::sampledInputs() const {
  sampledInputs_t in;
  m_in.addTo(in);
  return in;
}

mdVectorBase_t* mdVectorMath::withInputs(const sampledInputs_t& in) const {
  // Colour inputs are read from the colours list, not from scalars.
  return create<mdVectorMath>(in.colours[0], in.colours[1], m_w[0], m_op);
}

// ------------------------------------------------------------------ mdVectorScalarMath
mdVectorScalarMath::mdVectorScalarMath(const mdVectorBase_t* a, const mdScalarBase_t* b, float w, uint64_t op)
    : m_b(cloneInput(b)),
      m_a(cloneInput(a)),
      m_w(w),
      m_fn(colourScalarOp8(op)),
      m_op(op),
      m_zeroKept(keepsZero(m_fn, m_w)) {}

mdVectorBase_t* mdVectorScalarMath::clone() const {
  return create<mdVectorScalarMath>(m_a.get(), m_b.get(), m_w[0], m_op);
}

// The scalar b is sampled once per packet and repeated in all three channels before the
// per-channel operation.
vec3_t<avxsf> mdVectorScalarMath::sample8(const vec3_t<avxsf>& p) const {
  const avxsf b = m_b->sample8(p);
  return applyColour(m_fn, m_a->sample8(p), vec3_t<avxsf>(b), m_w);
}

vec3_t<float> mdVectorScalarMath::sample(const vec3_t<float>& p) const {
  const avxsf b(m_b->sample(p));
  return lane0(applyColour(m_fn, broadcast(m_a->sample(p)), vec3_t<avxsf>(b), m_w));
}

// Both inputs are held separately here, so their bounds are merged explicitly.
bbox_t<float> mdVectorScalarMath::bounds() const {
  return isValid() ? unionOf(m_b->bounds(), m_a->bounds()) : emptyBox();
}

// The scalar input is prepared before the colour input.
void mdVectorScalarMath::prepare() {
  prepareInput(m_b.get());
  prepareInput(m_a.get());
}

sampledInputs_t mdVectorScalarMath::sampledInputs() const {
  sampledInputs_t in;
  // The scalar and the colour go to separate lists, so withInputs reads colours[0] and scalars[0]
  // regardless of the order they are added in.
  in.add(m_b.get());
  in.add(m_a.get());
  return in;
}

mdVectorBase_t* mdVectorScalarMath::withInputs(const sampledInputs_t& in) const {
  return create<mdVectorScalarMath>(in.colours[0], in.scalars[0], m_w[0], m_op);
}

// ------------------------------------------------------------------ conversions
mdVector2Scalar::mdVector2Scalar(const mdVectorBase_t* input, uint64_t channel)
    : m_input(cloneInput(input)), m_channel(channel > 2 ? 2 : channel) {}

// m_channel is already clamped to 2 by the constructor, so the clone keeps the same channel.
mdScalarBase_t* mdVector2Scalar::clone() const { return create<mdVector2Scalar>(m_input.get(), m_channel); }

sampledInputs_t mdVector2Scalar::sampledInputs() const {
  sampledInputs_t in;
  in.add(m_input.get());
  return in;
}

mdScalarBase_t* mdVector2Scalar::withInputs(const sampledInputs_t& in) const {
  // Only the colour input is replaced; the channel stays the same.
  return create<mdVector2Scalar>(in.colours[0], m_channel);
}

md1Scalar2Vector::md1Scalar2Vector(const mdScalarBase_t* input) : m_input(cloneInput(input)) {}

mdVectorBase_t* md1Scalar2Vector::clone() const { return create<md1Scalar2Vector>(m_input.get()); }

sampledInputs_t md1Scalar2Vector::sampledInputs() const {
  sampledInputs_t in;
  in.add(m_input.get());
  return in;
}

mdVectorBase_t* md1Scalar2Vector::withInputs(const sampledInputs_t& in) const {
  // The new medium repeats the replacement scalar in all three channels, like the original.
  return create<md1Scalar2Vector>(in.scalars[0]);
}

md3Scalar2Vector::md3Scalar2Vector(const mdScalarBase_t* red, const mdScalarBase_t* green, const mdScalarBase_t* blue)
    : m_in({red, green, blue}) {}

// The inputs are passed in red, green, blue order, matching the constructor.
mdVectorBase_t* md3Scalar2Vector::clone() const { return create<md3Scalar2Vector>(input(0), input(1), input(2)); }

sampledInputs_t md3Scalar2Vector::sampledInputs() const {
  sampledInputs_t in;
  m_in.addTo(in);
  return in;
}

mdVectorBase_t* md3Scalar2Vector::withInputs(const sampledInputs_t& in) const {
  return create<md3Scalar2Vector>(in.scalars[0], in.scalars[1], in.scalars[2]);
}

// Each scalar becomes one channel. A scalar used in more than one channel is sampled once through
// the input set.
vec3_t<avxsf> md3Scalar2Vector::sample8(const vec3_t<avxsf>& p) const {
  avxsf v[3] = {};
  m_in.sample8(p, v);
  return {v[0], v[1], v[2]};
}

vec3_t<float> md3Scalar2Vector::sample(const vec3_t<float>& p) const {
  float v[3] = {};
  m_in.sample(p, v);
  return {v[0], v[1], v[2]};
}

// Whether the colour is zero is decided by the input set from its three scalars.
bool md3Scalar2Vector::isZero8(const vec3_t<avxsf>& p) const { return m_in.isZero8(p); }

bool md3Scalar2Vector::isValid() const { return m_in.isValid(); }

// An invalid medium reports an empty box.
bbox_t<float> md3Scalar2Vector::bounds() const { return isValid() ? m_in.bounds() : emptyBox(); }

void md3Scalar2Vector::prepare() { m_in.prepare(); }

}  // namespace mediums
}  // namespace dravcore
