/*
 * Computes the operator nodes and carries changes up the tree. Each Compute reads operand values
 * that are already current and hands its result to SetValue, which stops at an equal value and
 * otherwise stores it and calls the parent's Update, which computes in turn. In (2 + 3) * 4,
 * setting the 2 to 5 with notification makes the sum 8 and then the product 32.
 */
#include "CoreIO/Expression/EParserNode.h"

#include <cmath>

void EParserNode_c::SetValue(const Variant& v, bool bNotify) {
  if (v == m_Value) return;
  m_Value = v;
  if (!bNotify) return;
  // The link to the parent is weak because the parent owns its operands; Lock keeps the parent
  // alive while it updates.
  if (Ptr_c<EParserNode_c> pParent = m_pParent.Lock()) pParent->Update();
}

void EPOperatorAdd_c::Compute(bool bNotify) { SetValue(Left() + Right(), bNotify); }
void EPOperatorSub_c::Compute(bool bNotify) { SetValue(Left() - Right(), bNotify); }
void EPOperatorMul_c::Compute(bool bNotify) { SetValue(Left() * Right(), bNotify); }

void EPOperatorDiv_c::Compute(bool bNotify) {
  const Variant& r = Right();
  // A NaN compares unequal to zero, so it counts as a divisor.
  bool bNonZero = r.GetInt32() != 0 && r.GetInt64() != 0 && !(r.GetDouble() == 0.0) && !(r.GetFloat() == 0.0f);
  // Without this call the parent is not told either: if 10 / 5 has given 2 and the divisor becomes
  // 0, the node stays at 2.
  if (bNonZero) SetValue(Left() / r, bNotify);
}

// Variant's remainder gives void for a zero divisor and 0 for -1.
void EPOperatorMod_c::Compute(bool bNotify) { SetValue(Left() % Right(), bNotify); }
void EPOperatorAND_c::Compute(bool bNotify) { SetValue(Left() & Right(), bNotify); }
void EPOperatorOR_c::Compute(bool bNotify) { SetValue(Left() | Right(), bNotify); }
void EPOperatorLShift_c::Compute(bool bNotify) { SetValue(Left() << Right(), bNotify); }
void EPOperatorRShift_c::Compute(bool bNotify) { SetValue(Left() >> Right(), bNotify); }

// Whole operands give a double too, and a negative base with a fractional exponent gives NaN, as
// std::pow defines it.
void EPOperatorPow_c::Compute(bool bNotify) {
  SetValue(Variant(std::pow(Left().GetDouble(), Right().GetDouble())), bNotify);
}

void EPLogicOperatorEQUAL_c::Compute(bool bNotify) { SetValue(Variant(Left() == Right()), bNotify); }
void EPLogicOperatorNOTEQ_c::Compute(bool bNotify) { SetValue(Variant(Left() != Right()), bNotify); }
void EPLogicOperatorLESS_c::Compute(bool bNotify) { SetValue(Variant(Left() < Right()), bNotify); }
void EPLogicOperatorLESSorEQ_c::Compute(bool bNotify) { SetValue(Variant(Left() <= Right()), bNotify); }
void EPLogicOperatorGREATER_c::Compute(bool bNotify) { SetValue(Variant(Left() > Right()), bNotify); }
void EPLogicOperatorGREATERorEQ_c::Compute(bool bNotify) { SetValue(Variant(Left() >= Right()), bNotify); }

// The C++ short cut skips only the reading of the right value; that operand's node has already
// computed it.
void EPLogicOperatorAND_c::Compute(bool bNotify) { SetValue(Variant(Left().GetBool() && Right().GetBool()), bNotify); }

void EPLogicOperatorOR_c::Compute(bool bNotify) { SetValue(Variant(Left().GetBool() || Right().GetBool()), bNotify); }

void EPOperatorNeg_c::Compute(bool bNotify) { SetValue(-Operand(), bNotify); }
void EPOperatorInvert_c::Compute(bool bNotify) { SetValue(~Operand(), bNotify); }
void EPOperatorNOT_c::Compute(bool bNotify) { SetValue(Variant(!Operand().GetBool()), bNotify); }

EPTernaryOperator_c::EPTernaryOperator_c(Ptr_c<EParserNode_c> pCondition, Ptr_c<EParserNode_c> pIfTrue,
                                         Ptr_c<EParserNode_c> pIfFalse)
    : m_pCondition(std::move(pCondition)), m_pIfTrue(std::move(pIfTrue)), m_pIfFalse(std::move(pIfFalse)) {
  // A node has room for one parent, so an operand used in two operators would notify only the one
  // that took it last.
  TakeOperand(m_pCondition);
  TakeOperand(m_pIfTrue);
  TakeOperand(m_pIfFalse);
  Compute(false);
}

void EPTernaryOperator_c::Compute(bool bNotify) {
  // A missing condition counts as false. A change in the branch not chosen also leads here, but
  // the chosen value is then equal to the stored one and SetValue ends the chain.
  bool bCondition = m_pCondition && m_pCondition->GetValue().GetBool();
  const Ptr_c<EParserNode_c>& pChosen = bCondition ? m_pIfTrue : m_pIfFalse;
  SetValue(pChosen ? pChosen->GetValue() : Variant::GetEmpty(), bNotify);
}
