// The two-field dispatch and the overlap copy.
#include "math/field_binary_op.h"

#include "math/field_kernels.h"

namespace dravcore {

// Picks the rule template for `op` and runs the collective overlap operation with it, so every
// participant of a job must pass the same `op`, fields and parameter to share out the same z
// layers.
void fieldBinaryOp(int32_t op, CDataField3D<float>& dst, const CDataField3D<float>& src, float p) {
  namespace r = binary_rules;
  // Reading `op` as unsigned turns a negative value into a large one, so it reaches the default
  // case instead of matching a rule.
  switch (static_cast<uint32_t>(op)) {
    case kBinarySet: return fieldBinaryOp<r::Set>(dst, src, p);
    case kBinaryAdd: return fieldBinaryOp<r::Add>(dst, src, p);
    case kBinarySub: return fieldBinaryOp<r::Sub>(dst, src, p);
    case kBinaryMul: return fieldBinaryOp<r::Mul>(dst, src, p);
    case kBinaryDiv: return fieldBinaryOp<r::Div>(dst, src, p);
    case kBinaryMin: return fieldBinaryOp<r::Min>(dst, src, p);
    case kBinaryMax: return fieldBinaryOp<r::Max>(dst, src, p);
    case kBinarySubClamp: return fieldBinaryOp<r::SubClamp>(dst, src, p);
    case kBinaryBlend: return fieldBinaryOp<r::Blend>(dst, src, p);
    case kBinaryIfDAtMost: return fieldBinaryOp<r::IfDAtMost>(dst, src, p);
    case kBinaryIfDAtLeast: return fieldBinaryOp<r::IfDAtLeast>(dst, src, p);
    case kBinaryIfDNot: return fieldBinaryOp<r::IfDNot>(dst, src, p);
    case kBinaryIfSAtMost: return fieldBinaryOp<r::IfSAtMost>(dst, src, p);
    case kBinaryIfSAtLeast: return fieldBinaryOp<r::IfSAtLeast>(dst, src, p);
    case kBinaryIfSNot: return fieldBinaryOp<r::IfSNot>(dst, src, p);
    // An unknown rule returns before any overlap plan or parallelFor, so no participant waits on a
    // loop the others skip.
    default: return;
  }
}

// Like the dispatch above, this is collective, and the destination is not settled until the job
// ends or a barrier runs.
void copyFieldOverlap(CDataField3D<float>& dst, const CDataField3D<float>& src) {
  // The framework's parallel overlap copy is this rule already; one implementation serves both.
  copyOverlapResampledParallel(dst, src);
}

}  // namespace dravcore
