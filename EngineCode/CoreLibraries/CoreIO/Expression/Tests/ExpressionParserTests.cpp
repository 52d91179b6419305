/*
 * Exercises the formula parser through its public functions and the nodes they return.
 * Table-driven cases pass a text to Evaluate while the standard output is captured, then compare
 * the kind and display text of the result. Unknown variables are reported through the print
 * backend instead, so those tests read a recording backend. Later tests keep hold of source nodes,
 * change them after the parse and watch the finished tree follow. Global variables stay set for
 * the tests that run afterwards in the same process, so a new test should pick names of its own.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <string>

#include "CoreIO/Expression/ExpressionParser.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// What one evaluation leaves behind. After a failed parse m_Value is still the void of a default
// Variant, because Evaluate writes to it only on success.
struct Outcome_s {
  bool m_bParsed;
  Variant m_Value;
  std::string m_sOutput;  // what the parser wrote to the standard output
};

Outcome_s EvalText(const std::string& sText, EPVariableSource_c* pSource = nullptr) {
  Outcome_s r;
  testing::internal::CaptureStdout();
  r.m_bParsed = ExpressionParser::Evaluate(String(sText), &r.m_Value, pSource);
  r.m_sOutput = testing::internal::GetCapturedStdout();
  return r;
}

// The value's kind and display text, e.g. "4:14".
std::string Shape(const Variant& v) { return std::to_string(int(v.GetType())) + ":" + v.GetAsString().AsStdString(); }

// Expected values pass through the same Shape as the results, so a case fixes the kind as well as
// the number: I(8) does not match D(8).
std::string I(int n) { return Shape(Variant(int32_t(n))); }
std::string F(float f) { return Shape(Variant(f)); }
std::string D(double d) { return Shape(Variant(d)); }
std::string B(bool b) { return Shape(Variant(b)); }

// Several rows tell two groupings apart by their value. If * bound tighter than &, 2 * 3 & 1 would
// be 6 & 1 = 0 instead of 2 * 1 = 2; if ^ grouped from the left, 2 ^ 3 ^ 2 would be 64 instead of
// 512.
TEST(ExpressionParser, PrecedenceAndAssociativity) {
  struct {
    const char* m_pzText;
    std::string m_sExpected;
  } k_aCases[] = {
      {"2 + 3 * 4", I(14)},
      {"(2 + 3) * 4", I(20)},
      {"2 ^ 3 ^ 2", D(512)},      // right-associative
      {"1 || 0 && 0", B(false)},  // (1 || 0) && 0: one level, left to right
      {"0 && 0 || 1", B(true)},
      {"1 < 2 == 1", B(true)},  // (1 < 2) == 1
      {"3 > 2 == true", B(true)},
      {"2 * 3 & 1", I(2)},   // 2 * (3 & 1): & binds tighter than *
      {"6 | 1 * 2", I(14)},  // (6 | 1) * 2
      {"3 & 1 << 1", I(2)},  // 3 & (1 << 1)
      {"1 << 2 | 1", I(5)},  // (1 << 2) | 1
      {"10 - 4 - 3", I(3)},  // left-associative
      {"100 / 10 / 5", I(2)},
      {"-2 * 3", I(-6)},   // (-2) * 3
      {"-2 ^ 2", D(-4)},   // -(2 ^ 2)
      {"- 3 - 1", I(-4)},  // (-3) - 1
      {"2 - -3", I(5)},
      {"!0 + 1", I(2)},  // (!0) + 1: bool + int
      {"~0", I(-1)},
      {"7 % 4 * 2", I(6)},
      {"1 /? 10 /: 20", I(10)},
      {"1 + 0 /? 10 /: 20", I(21)},  // 1 + (0 /? 10 /: 20)
      {"-0 /? 10 /: 20", I(-20)},    // -(0 /? 10 /: 20)
      {"1 /? 2 + 3 /: 4", I(5)},     // the middle part is any expression
      {"0 /? 1 /: 2 * 10", I(20)},   // the last part is one operand
      {"1 /? (0 /? 5 /: 6) /: 7", I(6)},
      {"1 /? 0 /? 5 /: 6 /: 7", I(6)},  // a conditional in the middle part
      {"2 ^ 1 /? 3 /: 4", D(8)},        // 2 ^ (1 /? 3 /: 4)
  };
  for (const auto& c : k_aCases) {
    Outcome_s r = EvalText(c.m_pzText);
    EXPECT_TRUE(r.m_bParsed) << c.m_pzText;
    EXPECT_EQ(Shape(r.m_Value), c.m_sExpected) << c.m_pzText;
    EXPECT_EQ(r.m_sOutput, "") << c.m_pzText;
  }
}

// Integers out of range stop at the limit of their notation: decimals at 2147483647, hexadecimals
// at 0xFFFFFFFF, whose bits read as int32 -1. A backslash has no escape codes, so \n in a formula
// string is the letter n. Two int32 operands divide as integers, while ^ gives a double.
TEST(ExpressionParser, LiteralsAndScanning) {
  struct {
    const char* m_pzText;
    std::string m_sExpected;
  } k_aCases[] = {
      {"0x10", I(16)},
      {"0xffffffff", I(-1)},
      {"0x1FFFFFFFF", I(-1)},  // saturates at 32 bits
      {"2147483647", I(INT_MAX)},
      {"99999999999", I(INT_MAX)},
      {"1.5", F(1.5f)},
      {"true", B(true)},
      {"false", B(false)},
      {"\"a\\\"b\"", Shape(Variant("a\"b"))},
      {"\"a\\\\b\\n\"", Shape(Variant("a\\bn"))},
      {"\"x\\\ny\"", Shape(Variant("x \ny"))},
      {"\"ab\" + \"cd\"", Shape(Variant("abcd"))},
      {" \t\n3", I(3)},
      {"7 / 2", I(3)},
      {"7.5 / 2.5", F(3.0f)},
      {"2 ^ 10", D(1024)},
      {"1 && 0", B(false)},
      {"0 || 5", B(true)},
      {"!0", B(true)},
  };
  for (const auto& c : k_aCases) {
    Outcome_s r = EvalText(c.m_pzText);
    EXPECT_TRUE(r.m_bParsed) << c.m_pzText;
    EXPECT_EQ(Shape(r.m_Value), c.m_sExpected) << c.m_pzText;
  }
}

// A run of identifier characters that is neither a number nor a keyword becomes one name as a
// whole: 123abc is not 123 followed by abc, and a?b:c is one name because ? and : count as
// identifier characters.
TEST(ExpressionParser, IdentifierLikeRunsAreVariables) {
  testsupport::RecordingPrintBackend_c cLog;
  for (const char* pz : {"0X10", "123abc", "1e5", "0x1g", "TRUE", "a?b:c"}) {
    cLog.Clear();
    Outcome_s r = EvalText(pz);
    EXPECT_TRUE(r.m_bParsed) << pz;
    EXPECT_EQ(r.m_Value.GetType(), T_VOID) << pz;
    ASSERT_EQ(cLog.Calls().size(), 1u) << pz;
    EXPECT_EQ(cLog.Calls()[0].text, std::string("Unknown variable ") + pz + "\n");
    EXPECT_EQ(cLog.Calls()[0].type, "ExpressionParser");
    EXPECT_EQ(cLog.Calls()[0].level, DB_ERROR);
  }
}

// A character outside the grammar prints a line with its code in two hex digits and then fails as
// a syntax error, as 1 = 1 does with 3d. An unclosed string prints only the syntax error.
TEST(ExpressionParser, SyntaxErrors) {
  struct {
    const char* m_pzText;
    const char* m_pzOutput;
  } k_aCases[] = {
      {"", "syntax error\n"},
      {"   ", "syntax error\n"},
      {"1 +", "syntax error\n"},
      {"(1", "syntax error\n"},
      {"1)", "syntax error\n"},
      {"1 2", "syntax error\n"},
      {"* 2", "syntax error\n"},
      {"1 /: 2", "syntax error\n"},
      {"1 /? 2", "syntax error\n"},
      {"1 /? 2 /: 3 /? 4 /: 5", "syntax error\n"},  // nest conditionals with parentheses
      {"1\r", "Unknown character 0d\nsyntax error\n"},
      {"1 = 1", "Unknown character 3d\nsyntax error\n"},
      {".5", "Unknown character 2e\nsyntax error\n"},
      {"1.", "Unknown character 2e\nsyntax error\n"},
      {"\"open", "syntax error\n"},
      {"1 \"open", "syntax error\n"},
      {"\"x\\", "syntax error\n"},
  };
  for (const auto& c : k_aCases) {
    // Preset to 77 so that the check below would notice a failing Evaluate writing to the result.
    Variant v(int32_t(77));
    testing::internal::CaptureStdout();
    bool b = ExpressionParser::Evaluate(String(c.m_pzText), &v, nullptr);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(b) << c.m_pzText;
    EXPECT_EQ(sOut, c.m_pzOutput) << c.m_pzText;
    EXPECT_EQ(v.GetInt32(), 77) << "result untouched: " << c.m_pzText;
    EXPECT_TRUE(ExpressionParser::Parse(String("1")) != nullptr);  // the next parse starts afresh
  }
  EXPECT_TRUE(EvalText("\"closed\"").m_bParsed);
}

// Names are looked up during scanning, token by token. In 1 2 nowhere the parser gives up at the 2
// and does not reach the name; in nowhere 2 the lookup and its message have already happened when
// the error appears.
TEST(ExpressionParser, ScanningStopsAtTheSyntaxError) {
  testsupport::RecordingPrintBackend_c cLog;
  Outcome_s r = EvalText("1 2 nowhere");
  EXPECT_FALSE(r.m_bParsed);
  EXPECT_FALSE(cLog.Contains("Unknown variable"));
  r = EvalText("nowhere 2");  // scanned before the error: looked up and logged
  EXPECT_FALSE(r.m_bParsed);
  EXPECT_TRUE(cLog.Contains("Unknown variable nowhere"));
}

TEST(ExpressionParser, NestingDepthIsBounded) {
  // Puts n parentheses around a 1, so n drives the depth of the state stack: 150 fits into its 200
  // entries and 250 does not.
  auto Nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  Outcome_s r = EvalText(Nested(150));
  EXPECT_TRUE(r.m_bParsed);
  EXPECT_EQ(r.m_Value.GetInt32(), 1);
  r = EvalText(Nested(250));
  EXPECT_FALSE(r.m_bParsed);
  EXPECT_EQ(r.m_sOutput, "memory exhausted\n");
  r = EvalText(Nested(100000));
  EXPECT_FALSE(r.m_bParsed);
  std::string sPowers = "2";
  // A ^ can be applied only once its right side is known, so the pending operators pile up, here
  // 300 against 200 entries.
  for (int i = 0; i < 300; ++i) sPowers += "^1";  // right-associative chains fill the stack too
  EXPECT_FALSE(EvalText(sPowers).m_bParsed);
  std::string sSums = "1";
  // Each sum is folded before the next + is taken in, so the stack stays flat and 5000 additions
  // give 5001.
  for (int i = 0; i < 5000; ++i) sSums += "+1";  // left-associative chains do not
  r = EvalText(sSums);
  EXPECT_TRUE(r.m_bParsed);
  EXPECT_EQ(r.m_Value.GetInt32(), 5001);
}

TEST(ExpressionParser, GlobalVariables) {
  ExpressionParser::SetVariable(String("foo"), Variant(int32_t(5)));
  EXPECT_EQ(Shape(EvalText("Foo").m_Value), I(5));
  EXPECT_EQ(Shape(EvalText("FOO * 2").m_Value), I(10));
  // The tree takes a constant copy of foo while it is 5, so it still gives 5 + 1 = 6 after the
  // variable becomes 7.
  Ptr_c<EParserNode_c> pTree = ExpressionParser::Parse(String("foo + 1"));
  ExpressionParser::SetVariable(String("FOO"), Variant(int32_t(7)));
  EXPECT_EQ(pTree->GetValue().GetInt32(), 6);  // trees keep the value they were built with
  EXPECT_EQ(EvalText("foo").m_Value.GetInt32(), 7);
  ExpressionParser::SetVariable(String("n"), Variant(int32_t(3)));
  // With n at 3, the first text compares 3 == 0, as the conditional yields 0. In the second the
  // condition 3 == 1 is false, which selects the last part, 1.
  EXPECT_EQ(Shape(EvalText("n == 1 /? 0 /: 1").m_Value), B(false));  // n == (1 /? 0 /: 1)
  EXPECT_EQ(Shape(EvalText("(n == 1) /? 0 /: 1").m_Value), I(1));
}

TEST(ExpressionParser, DivisionGuards) {
  // A literal cannot express this value: decimals saturate at 2147483647, so a minus sign reaches
  // only -2147483647. NaN comes in as a variable too.
  ExpressionParser::SetVariable(String("lowest"), Variant(int32_t(INT_MIN)));
  ExpressionParser::SetVariable(String("nan"), Variant(std::nan("")));
  struct {
    const char* m_pzText;
    std::string m_sExpected;
  } k_aCases[] = {
      {"1 / 0", Shape(Variant())},     {"1.5 / 0.5", Shape(Variant())},  // 0.5 reads as the int32 0
      {"1.5 / 0.0", Shape(Variant())}, {"lowest / -1", I(INT_MIN)},      // wraps instead of trapping
      {"lowest % -1", I(0)},           {"5 % 0", Shape(Variant())},     {"1 / 0 + 1", Shape(Variant())},  // void + 1
  };
  for (const auto& c : k_aCases) {
    Outcome_s r = EvalText(c.m_pzText);
    EXPECT_TRUE(r.m_bParsed) << c.m_pzText;
    EXPECT_EQ(Shape(r.m_Value), c.m_sExpected) << c.m_pzText;
  }
  // A NaN divisor reads as 0 in the integer readings, so it is refused too.
  EXPECT_EQ(EvalText("1.0 / nan").m_Value.GetType(), T_VOID);
}

// Hands out one shared node per name.
class MapSource_c : public EPVariableSource_c {
 public:
  // Matches the spelling exactly, so Width and width differ here, unlike global variables.
  // Returning none passes the name on to the globals.
  Ptr_c<EParserNode_c> LookupVariable(const String& cIdentifier) override {
    auto i = m_cNodes.find(cIdentifier.AsStdString());
    return i == m_cNodes.end() ? nullptr : i->second;
  }
  std::map<std::string, Ptr_c<EParserNode_c>> m_cNodes;
};

TEST(ExpressionParser, SourceNodesPropagateChanges) {
  Ptr_c<MapSource_c> pSource = Ptr_c<MapSource_c>::Adopt(new MapSource_c);
  Ptr_c<EParserNode_c> pCondition = EParserNode_c::Make<EPConstantNode_c>(Variant(false));
  Ptr_c<EParserNode_c> pWidth = EParserNode_c::Make<EPConstantNode_c>(Variant(int32_t(4)));
  pSource->m_cNodes["Cond"] = pCondition;
  pSource->m_cNodes["Width"] = pWidth;
  // The global cond is true while the source's Cond is false; had the global won, the root below
  // would be 4 * 2 - 1 = 7 instead of -1.
  ExpressionParser::SetVariable(String("cond"), Variant(true));  // the source is asked first

  Ptr_c<EParserNode_c> pRoot = ExpressionParser::Parse(String("Cond /? Width * 2 /: 0 - 1"), pSource.Get());
  ASSERT_TRUE(pRoot);
  // The last part is the single operand 0: (Cond /? Width * 2 /: 0) - 1.
  EXPECT_EQ(pRoot->GetValue().GetInt32(), -1);
  pCondition->SetValue(Variant(true), true);
  EXPECT_EQ(pRoot->GetValue().GetInt32(), 7);
  pWidth->SetValue(Variant(int32_t(10)), true);
  EXPECT_EQ(pRoot->GetValue().GetInt32(), 19);
  // An equal value of another kind changes nothing: the node keeps its int32.
  pWidth->SetValue(Variant(10.0), true);
  EXPECT_EQ(pWidth->GetValue().GetType(), T_INT32);

  // Outside the parse the source is no longer asked.
  testsupport::RecordingPrintBackend_c cLog;
  EXPECT_EQ(EvalText("Width").m_Value.GetType(), T_VOID);
  EXPECT_TRUE(cLog.Contains("Unknown variable Width"));
  EXPECT_EQ(EvalText("Width", pSource.Get()).m_Value.GetInt32(), 10);

  // A node kept by its user outlives the tree: its parent is then gone.
  pRoot = nullptr;
  EXPECT_FALSE(pWidth->GetParent());
  // With no parent left there is nothing to recompute, and the change must not reach into the
  // destroyed tree.
  pWidth->SetValue(Variant(int32_t(11)), true);
}

TEST(ExpressionParser, DivisionKeepsItsLastQuotient) {
  Ptr_c<MapSource_c> pSource = Ptr_c<MapSource_c>::Adopt(new MapSource_c);
  Ptr_c<EParserNode_c> pDivisor = EParserNode_c::Make<EPConstantNode_c>(Variant(int32_t(2)));
  pSource->m_cNodes["d"] = pDivisor;
  Ptr_c<EParserNode_c> pRoot = ExpressionParser::Parse(String("10 / d"), pSource.Get());
  ASSERT_TRUE(pRoot);
  EXPECT_EQ(pRoot->GetValue().GetInt32(), 5);
  pDivisor->SetValue(Variant(int32_t(0)), true);
  // Once a quotient exists, a refused division leaves it in place, so 10 / 0 still shows 5; on a
  // first evaluation it would be void, as in DivisionGuards. The next valid divisor recomputes: 10
  // / 5 = 2.
  EXPECT_EQ(Shape(pRoot->GetValue()), I(5));
  pDivisor->SetValue(Variant(int32_t(5)), true);
  EXPECT_EQ(pRoot->GetValue().GetInt32(), 2);
}

TEST(ExpressionParser, EvaluateWithoutResultReportsSuccessOnly) {
  EXPECT_TRUE(ExpressionParser::Evaluate(String("1 + 1"), nullptr));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ExpressionParser::Evaluate(String("1 +"), nullptr));
  testing::internal::GetCapturedStdout();
}

}  // namespace
