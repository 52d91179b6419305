#pragma once
// Expression trees. Every node holds its current value; a node computes it when
// it is built (its operands already hold theirs) and recomputes whenever an
// operand tells it of a change, passing its own change on to its parent, so the
// root always holds the value of the whole expression. Arithmetic, comparison
// and conversions are those of Variant. Trees are not locked: they are built,
// changed and read on one thread.

#include <utility>

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CorePtr/WeakPtr.h"
#include "CoreUtils/Variant.h"

class EParserNode_c : public PtrTarget_c {
 public:
  EParserNode_c() = default;
  EParserNode_c(const EParserNode_c&) = delete;
  EParserNode_c& operator=(const EParserNode_c&) = delete;
  ~EParserNode_c() override = default;

  // Recomputes the value from the operands and tells the parent when it changed.
  virtual void Update() {}

  // Stores `v` when it differs from the current value (Variant's inequality); a
  // change with `bNotify` set is passed to the parent's Update. An equal value
  // changes nothing and tells no one.
  void SetValue(const Variant& v, bool bNotify);
  const Variant& GetValue() const { return m_Value; }
  // The parent, or none for a root, for a node not yet used as an operand and
  // once the parent is gone.
  Ptr_c<EParserNode_c> GetParent() const { return m_pParent.Lock(); }

  // Makes a node and hands its first reference to the caller.
  template <class T, class... A>
  static Ptr_c<EParserNode_c> Make(A&&... args) {
    return Ptr_c<EParserNode_c>::Adopt(new T(std::forward<A>(args)...));
  }

 protected:
  // Makes this node the operand's parent.
  void TakeOperand(const Ptr_c<EParserNode_c>& pOperand) {
    if (pOperand) pOperand->m_pParent = this;
  }

  WeakPtr_c<EParserNode_c> m_pParent;
  Variant m_Value;
};

// A fixed value; it changes only through SetValue.
class EPConstantNode_c : public EParserNode_c {
 public:
  explicit EPConstantNode_c(const Variant& cValue) { m_Value = cValue; }
};

// Base of the binary operators: left and right operand, released right first.
class EPDualOperator_c : public EParserNode_c {
 public:
  EPDualOperator_c(Ptr_c<EParserNode_c> pLeft, Ptr_c<EParserNode_c> pRight)
      : m_pLeft(std::move(pLeft)), m_pRight(std::move(pRight)) {
    TakeOperand(m_pLeft);
    TakeOperand(m_pRight);
  }
  const Ptr_c<EParserNode_c>& GetLeft() const { return m_pLeft; }
  const Ptr_c<EParserNode_c>& GetRight() const { return m_pRight; }

 protected:
  const Variant& Left() const { return m_pLeft ? m_pLeft->GetValue() : Variant::GetEmpty(); }
  const Variant& Right() const { return m_pRight ? m_pRight->GetValue() : Variant::GetEmpty(); }

  Ptr_c<EParserNode_c> m_pLeft;
  Ptr_c<EParserNode_c> m_pRight;
};

// One binary operator class: its value is Compute() of the operands.
#define VK_EP_DUAL_OPERATOR(Name)                                 \
  class Name : public EPDualOperator_c {                          \
   public:                                                        \
    Name(Ptr_c<EParserNode_c> pLeft, Ptr_c<EParserNode_c> pRight) \
        : EPDualOperator_c(std::move(pLeft), std::move(pRight)) { \
      Compute(false);                                             \
    }                                                             \
    void Update() override { Compute(true); }                     \
                                                                  \
   private:                                                       \
    void Compute(bool bNotify);                                   \
  }

VK_EP_DUAL_OPERATOR(EPOperatorAdd_c);
VK_EP_DUAL_OPERATOR(EPOperatorSub_c);
VK_EP_DUAL_OPERATOR(EPOperatorMul_c);
// Divides only when the divisor reads as non-zero as int32, int64, double and
// float alike; otherwise the node keeps its previous value.
VK_EP_DUAL_OPERATOR(EPOperatorDiv_c);
VK_EP_DUAL_OPERATOR(EPOperatorMod_c);
VK_EP_DUAL_OPERATOR(EPOperatorAND_c);
VK_EP_DUAL_OPERATOR(EPOperatorOR_c);
VK_EP_DUAL_OPERATOR(EPOperatorLShift_c);
VK_EP_DUAL_OPERATOR(EPOperatorRShift_c);
// A double: left raised to the power of right, both read as doubles.
VK_EP_DUAL_OPERATOR(EPOperatorPow_c);
VK_EP_DUAL_OPERATOR(EPLogicOperatorEQUAL_c);
VK_EP_DUAL_OPERATOR(EPLogicOperatorNOTEQ_c);
VK_EP_DUAL_OPERATOR(EPLogicOperatorLESS_c);
VK_EP_DUAL_OPERATOR(EPLogicOperatorLESSorEQ_c);
VK_EP_DUAL_OPERATOR(EPLogicOperatorGREATER_c);
VK_EP_DUAL_OPERATOR(EPLogicOperatorGREATERorEQ_c);
// Logical and/or by Variant::GetBool; both operands always exist (no short cut).
VK_EP_DUAL_OPERATOR(EPLogicOperatorAND_c);
VK_EP_DUAL_OPERATOR(EPLogicOperatorOR_c);

#undef VK_EP_DUAL_OPERATOR

// One unary operator class over m_pOperand.
#define VK_EP_UNARY_OPERATOR(Name)                                                                       \
  class Name : public EParserNode_c {                                                                    \
   public:                                                                                               \
    explicit Name(Ptr_c<EParserNode_c> pOperand) : m_pOperand(std::move(pOperand)) {                     \
      TakeOperand(m_pOperand);                                                                           \
      Compute(false);                                                                                    \
    }                                                                                                    \
    void Update() override { Compute(true); }                                                            \
    const Ptr_c<EParserNode_c>& GetOperand() const { return m_pOperand; }                                \
                                                                                                         \
   private:                                                                                              \
    void Compute(bool bNotify);                                                                          \
    const Variant& Operand() const { return m_pOperand ? m_pOperand->GetValue() : Variant::GetEmpty(); } \
    Ptr_c<EParserNode_c> m_pOperand;                                                                     \
  }

VK_EP_UNARY_OPERATOR(EPOperatorNeg_c);
VK_EP_UNARY_OPERATOR(EPOperatorInvert_c);
VK_EP_UNARY_OPERATOR(EPOperatorNOT_c);

#undef VK_EP_UNARY_OPERATOR

// condition ? value if true : value if false; the value is a copy of the chosen branch's.
class EPTernaryOperator_c : public EParserNode_c {
 public:
  EPTernaryOperator_c(Ptr_c<EParserNode_c> pCondition, Ptr_c<EParserNode_c> pIfTrue, Ptr_c<EParserNode_c> pIfFalse);
  void Update() override { Compute(true); }

 private:
  void Compute(bool bNotify);

  // Declared in this order so that the false branch is released first.
  Ptr_c<EParserNode_c> m_pCondition;
  Ptr_c<EParserNode_c> m_pIfTrue;
  Ptr_c<EParserNode_c> m_pIfFalse;
};
