// Math and conversion mediums: two inputs combined with a weight (scalar, colour, colour with
// scalar), a scalar with a constant, a colour channel as a scalar, scalars as a colour.
//
// A math medium whose two operands are one medium, or a colour made of one scalar in more than
// one channel, evaluates it once per sample or packet (inputSet_t).
//
// Two-input operations (mathOp_t, b' = b x w): add a + b', subtract a - b', multiply a x b x w,
// divide a / b', min(a, b'), max(a, b'), lerp a + (b - a) x w, switch b when w is neither 0
// nor NaN else a, subtract clamped max(0, a - b'), any other code a. Unary operations (with
// p): add a + p, subtract a - p, multiply a x p, divide a / p, min(a, p), max(a, p), subtract
// clamped max(0, a - p), any other code (lerp and switch too) a.
#pragma once

#include <cstdint>

#include "mediums/input_set.h"
#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

// The operation codes, as the Medium node's IntegerParameters and the packed file give them.
enum mathOp_t : uint64_t {
  kMathAdd = 0,
  kMathSubtract = 1,
  kMathMultiply = 2,
  kMathDivide = 3,
  kMathMin = 4,
  kMathMax = 5,
  kMathLerp = 6,    // two inputs only
  kMathSwitch = 7,  // two inputs only
  kMathSubtractClamped = 8,
  kMathOps = 9,  // this code and above: a
};

// The operation chosen once from its code; sampling calls it without testing the code.
using binaryOp8_t = avxsf (*)(avxsf a, avxsf b, avxsf w);
binaryOp8_t binaryOp8(uint64_t op);
// The colour-with-scalar table: kMathMultiply is a x (b x w).
binaryOp8_t colourScalarOp8(uint64_t op);
binaryOp8_t unaryOp8(uint64_t op);  // called as (a, p, unused)

class mdScalarMath final : public mdScalarBase_t {
 public:
  mdScalarMath(const mdScalarBase_t* a, const mdScalarBase_t* b, float w, uint64_t op);
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>& p) const override;
  float sample(const vec3_t<float>& p) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override;
  bool isValid() const override;
  bbox_t<float> bounds() const override;
  void prepare() override;
  uint64_t kind() const override { return kScalarMath; }
  sampledInputs_t sampledInputs() const override;
  mdScalarBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_in.complete(); }

  const mdScalarBase_t* inputA() const { return m_in.get(0); }
  const mdScalarBase_t* inputB() const { return m_in.get(1); }
  float weight() const { return m_w[0]; }
  uint64_t operation() const { return m_op; }

 private:
  inputSet_t<mdScalarBase_t, 2> m_in;
  avxsf m_w;
  binaryOp8_t m_fn;
  uint64_t m_op;
  bool m_zeroKept;  // op(0, 0) with the weight is exactly 0
};

class mdScalarUnaryMath final : public mdScalarBase_t {
 public:
  mdScalarUnaryMath(const mdScalarBase_t* a, float p, uint64_t op);
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>& p) const override { return m_fn(m_a->sample8(p), m_p, m_p); }
  float sample(const vec3_t<float>& p) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override { return m_zeroKept && m_a->isZero8(p); }
  bool isValid() const override { return m_a->isValid(); }
  bbox_t<float> bounds() const override { return isValid() ? m_a->bounds() : emptyBox(); }
  void prepare() override { prepareInput(m_a.get()); }
  uint64_t kind() const override { return kScalarUnaryMath; }
  sampledInputs_t sampledInputs() const override;
  mdScalarBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_a != nullptr; }

  const mdScalarBase_t* input() const { return m_a.get(); }
  float parameter() const { return m_p[0]; }
  uint64_t operation() const { return m_op; }

 private:
  scalarInput_t m_a;
  avxsf m_p;
  binaryOp8_t m_fn;
  uint64_t m_op;
  bool m_zeroKept;
};

class mdVectorMath final : public mdVectorBase_t {
 public:
  mdVectorMath(const mdVectorBase_t* a, const mdVectorBase_t* b, float w, uint64_t op);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& p) const override;
  vec3_t<float> sample(const vec3_t<float>& p) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override;
  bool isValid() const override;
  bbox_t<float> bounds() const override;
  void prepare() override;
  uint64_t kind() const override { return kVectorMath; }
  sampledInputs_t sampledInputs() const override;
  mdVectorBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_in.complete(); }

  const mdVectorBase_t* inputA() const { return m_in.get(0); }
  const mdVectorBase_t* inputB() const { return m_in.get(1); }
  float weight() const { return m_w[0]; }
  uint64_t operation() const { return m_op; }

 private:
  inputSet_t<mdVectorBase_t, 2> m_in;
  avxsf m_w;
  binaryOp8_t m_fn;
  uint64_t m_op;
  bool m_zeroKept;
};

// Each component of the colour a combined with the scalar b. The scalar input is the first
// field, so it is prepared first.
class mdVectorScalarMath final : public mdVectorBase_t {
 public:
  mdVectorScalarMath(const mdVectorBase_t* a, const mdScalarBase_t* b, float w, uint64_t op);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& p) const override;
  vec3_t<float> sample(const vec3_t<float>& p) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override { return m_zeroKept && m_a->isZero8(p) && m_b->isZero8(p); }
  bool isValid() const override { return m_b->isValid() && m_a->isValid(); }
  bbox_t<float> bounds() const override;
  void prepare() override;
  uint64_t kind() const override { return kVectorScalarMath; }
  sampledInputs_t sampledInputs() const override;
  mdVectorBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_a && m_b; }

  const mdVectorBase_t* inputA() const { return m_a.get(); }
  const mdScalarBase_t* inputB() const { return m_b.get(); }
  float weight() const { return m_w[0]; }
  uint64_t operation() const { return m_op; }

 private:
  scalarInput_t m_b;
  colourInput_t m_a;
  avxsf m_w;
  binaryOp8_t m_fn;
  uint64_t m_op;
  bool m_zeroKept;
};

// One channel of a colour (0 red, 1 green, 2 blue; larger codes read blue).
class mdVector2Scalar final : public mdScalarBase_t {
 public:
  mdVector2Scalar(const mdVectorBase_t* input, uint64_t channel);
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>& p) const override { return m_input->sample8(p)[static_cast<int>(m_channel)]; }
  float sample(const vec3_t<float>& p) const override { return m_input->sample(p)[static_cast<int>(m_channel)]; }
  bool isZero8(const vec3_t<avxsf>& p) const override { return m_input->isZero8(p); }
  bool isValid() const override { return m_input->isValid(); }
  bbox_t<float> bounds() const override { return isValid() ? m_input->bounds() : emptyBox(); }
  void prepare() override { prepareInput(m_input.get()); }
  uint64_t kind() const override { return kVector2Scalar; }
  sampledInputs_t sampledInputs() const override;
  mdScalarBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_input != nullptr; }

  const mdVectorBase_t* input() const { return m_input.get(); }
  uint64_t channel() const { return m_channel; }

 private:
  colourInput_t m_input;
  uint64_t m_channel;
};

class md1Scalar2Vector final : public mdVectorBase_t {
 public:
  explicit md1Scalar2Vector(const mdScalarBase_t* input);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& p) const override { return vec3_t<avxsf>(m_input->sample8(p)); }
  vec3_t<float> sample(const vec3_t<float>& p) const override { return vec3_t<float>(m_input->sample(p)); }
  bool isZero8(const vec3_t<avxsf>& p) const override { return m_input->isZero8(p); }
  bool isValid() const override { return m_input->isValid(); }
  bbox_t<float> bounds() const override { return isValid() ? m_input->bounds() : emptyBox(); }
  void prepare() override { prepareInput(m_input.get()); }
  uint64_t kind() const override { return k1Scalar2Vector; }
  sampledInputs_t sampledInputs() const override;
  mdVectorBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_input != nullptr; }

  const mdScalarBase_t* input() const { return m_input.get(); }

 private:
  scalarInput_t m_input;
};

class md3Scalar2Vector final : public mdVectorBase_t {
 public:
  md3Scalar2Vector(const mdScalarBase_t* red, const mdScalarBase_t* green, const mdScalarBase_t* blue);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& p) const override;
  vec3_t<float> sample(const vec3_t<float>& p) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override;
  bool isValid() const override;
  bbox_t<float> bounds() const override;
  void prepare() override;
  uint64_t kind() const override { return k3Scalar2Vector; }
  sampledInputs_t sampledInputs() const override;
  mdVectorBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_in.complete(); }

  const mdScalarBase_t* input(int channel) const { return m_in.get(channel); }

 private:
  inputSet_t<mdScalarBase_t, 3> m_in;  // red, green, blue
};

}  // namespace mediums
}  // namespace dravcore
