/*
 * Turns expression text into a tree of nodes whose root already holds the result. Parse puts an
 * optional variable source on a list and runs Parser_c, which pulls tokens one at a time from
 * Scanner_c. The scanner makes constants and resolves identifiers through LookupVariable as it
 * goes; the parser joins these nodes under operator nodes, which compute themselves when built. A
 * failure sets a flag that is checked after nested calls and makes the root null. The variables
 * and the source list are shared by the whole process without a lock.
 */
#include "CoreIO/Expression/ExpressionParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"

namespace {

// Variables set by SetVariable, by lower-cased name.
std::map<String, Variant>& Variables() {
  static std::map<String, Variant> s_cVariables;
  return s_cVariables;
}

// The variable sources of the parses under way, in the order they were added.
std::vector<Ptr_c<EPVariableSource_c>>& Sources() {
  // A list and not a single pointer, because parses can nest: a source may start another parse
  // while it answers a lookup.
  static std::vector<Ptr_c<EPVariableSource_c>> s_cSources;
  return s_cSources;
}

// Operator tokens: one-character operators are their character, the others these codes.
enum Operator_e : int {
  // Starts above 255, so no code can equal a one-character operator, whose value is its unsigned
  // char.
  e_OpLogicAnd = 256,
  e_OpLogicOr,
  e_OpEqual,
  e_OpNotEqual,
  e_OpGreaterEqual,
  e_OpLessEqual,
  e_OpShiftLeft,
  e_OpShiftRight,
  e_OpQuestion,  // "/?"
  e_OpColon,     // "/:"
};

// The parser has no case for the last two kinds. They are neither operand, operator nor end, so
// reaching one ends in a syntax error.
enum TokenKind_e {
  e_TokenEnd,
  e_TokenValue,
  e_TokenOperator,
  e_TokenOther,       // a character no rule knows; the parser rejects it
  e_TokenOpenString,  // the input ended inside a string
};

// The kind has to be checked first: m_nOperator also holds the character code of an e_TokenOther
// token, and m_pNode is set for values only.
struct Token_s {
  TokenKind_e m_eKind = e_TokenEnd;
  int m_nOperator = 0;
  Ptr_c<EParserNode_c> m_pNode;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A digit may come first, and ':' and '?' belong to names. So "a?b:c" is one identifier, which is
// why the conditional operator is written "/?" and "/:".
bool IsIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '$' || c == ':' || c == '?';
}

// Decimal digits to int32, saturating at the largest value.
int32_t DecimalValue(const char* p, size_t n) {
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = v * 10 + (p[i] - '0');
    // Checked after each digit, so v stays far below the int64 limit however long the text is:
    // "99999999999" gives 2147483647.
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

// Hexadecimal digits to 32 bits (saturating at 0xFFFFFFFF), read as int32.
int32_t HexValue(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    uint32_t d = IsDigit(c) ? uint32_t(c - '0') : (c >= 'a' ? uint32_t(c - 'a' + 10) : uint32_t(c - 'A' + 10));
    v = v * 16 + d;
    if (v > UINT32_MAX) {
      v = UINT32_MAX;
      break;
    }
  }
  // The bit pattern is kept, so 0xFFFFFFFF becomes -1 and 0x80000000 the smallest int32.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// digits.digits to float, independent of the locale; overflow gives infinity, underflow 0.
float FloatValue(const char* p, size_t n, size_t nIntegerDigits) {
  float f = 0.0f;
  auto r = std::from_chars(p, p + n, f, std::chars_format::fixed);
  // from_chars leaves f unchanged here and reports too large and too small alike. The integer
  // digits tell them apart: a number with a non-zero digit before the point is at least 1 and can
  // only be too large.
  if (r.ec == std::errc::result_out_of_range) {
    bool bLarge = false;
    for (size_t i = 0; i < nIntegerDigits; ++i) bLarge = bLarge || p[i] != '0';
    f = bLarge ? HUGE_VALF : 0.0f;
  }
  return f;
}

// Makes a new node at each call, so each use of a value in a text has a parent link of its own.
Ptr_c<EParserNode_c> Constant(const Variant& v) { return EParserNode_c::Make<EPConstantNode_c>(v); }

// Hands out the tokens of one text. At each point the longest match wins; between
// equally long matches the earlier rule (number, hexadecimal, float, false, true,
// identifier) wins.
class Scanner_c {
 public:
  explicit Scanner_c(const std::string& cText) : m_sText(cText) {}

  Token_s Next() {
    Token_s t;
    const size_t n = m_sText.size();
    while (m_nPos < n && (m_sText[m_nPos] == ' ' || m_sText[m_nPos] == '\t' || m_sText[m_nPos] == '\n')) ++m_nPos;
    // The default token is e_TokenEnd; the position stays put, so further calls give the end
    // again.
    if (m_nPos >= n) return t;
    const char* p = m_sText.data() + m_nPos;
    const size_t nLeft = n - m_nPos;
    if (p[0] == '"') return ScanString();

    size_t nDecimal = Run(p, nLeft, IsDigit);
    size_t nHex = 0;
    // Needs a lower-case x and at least one digit after it. "0x" and "0X1F" fall to the identifier
    // rule instead.
    if (nLeft >= 3 && p[0] == '0' && p[1] == 'x' && IsHexDigit(p[2])) nHex = 2 + Run(p + 2, nLeft - 2, IsHexDigit);
    size_t nFloat = 0;
    // A digit is required on both sides of the point: "5." gives the number 5 and then an unknown
    // character.
    if (nDecimal > 0 && nDecimal + 1 < nLeft && p[nDecimal] == '.' && IsDigit(p[nDecimal + 1]))
      nFloat = nDecimal + 1 + Run(p + nDecimal + 1, nLeft - nDecimal - 1, IsDigit);
    size_t nFalse = m_sText.compare(m_nPos, 5, "false") == 0 ? 5 : 0;
    size_t nTrue = m_sText.compare(m_nPos, 4, "true") == 0 ? 4 : 0;
    size_t nIdentifier = Run(p, nLeft, IsIdentifierChar);
    // "1.5" matches 1 as decimal and 3 as float, so float wins. "12" and "true" also match as
    // identifiers of equal length, and the order of the tests below decides for the number and the
    // boolean; "trueish" is longer as an identifier and becomes one.
    size_t nBest = std::max({nDecimal, nHex, nFloat, nFalse, nTrue, nIdentifier});
    if (nBest > 0) {
      t.m_eKind = e_TokenValue;
      if (nDecimal == nBest)
        t.m_pNode = Constant(Variant(DecimalValue(p, nBest)));
      else if (nHex == nBest)
        t.m_pNode = Constant(Variant(HexValue(p + 2, nBest - 2)));
      else if (nFloat == nBest)
        t.m_pNode = Constant(Variant(FloatValue(p, nBest, nDecimal)));
      else if (nFalse == nBest)
        t.m_pNode = Constant(Variant(false));
      else if (nTrue == nBest)
        t.m_pNode = Constant(Variant(true));
      else
        t.m_pNode = ExpressionParser::LookupVariable(String(p, static_cast<int32_t>(nBest)));
      m_nPos += nBest;
      return t;
    }

    // Tried before the single characters, otherwise "<=" would give '<' and then a lone '=', which
    // no rule knows.
    static const struct {
      const char* m_pzText;
      int m_nOperator;
    } k_aPairs[] = {{"&&", e_OpLogicAnd},     {"||", e_OpLogicOr},   {"==", e_OpEqual},     {"!=", e_OpNotEqual},
                    {">=", e_OpGreaterEqual}, {"<=", e_OpLessEqual}, {"<<", e_OpShiftLeft}, {">>", e_OpShiftRight},
                    {"/?", e_OpQuestion},     {"/:", e_OpColon}};
    if (nLeft >= 2) {
      for (const auto& op : k_aPairs) {
        if (p[0] == op.m_pzText[0] && p[1] == op.m_pzText[1]) {
          m_nPos += 2;
          t.m_eKind = e_TokenOperator;
          t.m_nOperator = op.m_nOperator;
          return t;
        }
      }
    }
    ++m_nPos;
    t.m_nOperator = static_cast<unsigned char>(p[0]);
    switch (p[0]) {
      case '!':
      case '%':
      case '&':
      case '(':
      case ')':
      case '*':
      case '+':
      case '-':
      case '/':
      case '<':
      case '>':
      case '^':
      case '|':
      case '~':
        t.m_eKind = e_TokenOperator;
        return t;
      default:
        printf("Unknown character %02x\n", static_cast<unsigned>(static_cast<unsigned char>(p[0])));
        t.m_eKind = e_TokenOther;
        return t;
    }
  }

 private:
  static size_t Run(const char* p, size_t n, bool (*fnAccept)(char)) {
    size_t i = 0;
    while (i < n && fnAccept(p[i])) ++i;
    return i;
  }

  // From the opening quote to the closing one: a backslash takes the next
  // character literally, a backslash before a line feed or the end gives a blank.
  Token_s ScanString() {
    Token_s t;
    std::string sValue;
    const size_t n = m_sText.size();
    ++m_nPos;
    while (m_nPos < n) {
      char c = m_sText[m_nPos];
      if (c == '"') {
        ++m_nPos;
        t.m_eKind = e_TokenValue;
        t.m_pNode = Constant(Variant(String(sValue)));
        return t;
      }
      if (c == '\\') {
        if (m_nPos + 1 >= n || m_sText[m_nPos + 1] == '\n') {
          sValue += ' ';
          ++m_nPos;  // a line feed that follows is kept as text
        } else {
          // There are no control escapes: \n in the text gives the letter n, and \" a quote that
          // does not close the string.
          sValue += m_sText[m_nPos + 1];
          m_nPos += 2;
        }
        continue;
      }
      sValue += c;
      ++m_nPos;
    }
    t.m_eKind = e_TokenOpenString;
    return t;
  }

  // A reference, so the text must outlive the scanner.
  const std::string& m_sText;
  size_t m_nPos = 0;
};

enum Assoc_e { e_AssocNone, e_AssocLeft, e_AssocRight, e_AssocNonAssoc };

struct Binding_s {
  int m_nLevel;  // 0: not a binary operator
  Assoc_e m_eAssoc;
};

// Above the shifts and below '^': -2^2 is -(2^2), which gives -4. No binary operator has this
// level, so a prefix operand never meets an equal one.
constexpr int k_nPrefixLevel = 7;
// The conditional binds tightest of all: 1+2/?3/:4 is 1+(2/?3/:4), which gives 4.
constexpr int k_nConditionalLevel = 9;

// A higher level binds tighter, and the order is not that of C. '&' and '|' stand above '*', so
// 2+3&1 is 2+(3&1) = 3, and the shifts stand higher still, so 1<<2*3 is 12. "&&" and "||" share
// one level and group from the left. Level 0, given to ')', "/:" and tokens that are no operators,
// ends an expression.
Binding_s BindingOf(const Token_s& t) {
  if (t.m_eKind != e_TokenOperator) return {0, e_AssocNone};
  switch (t.m_nOperator) {
    case e_OpLogicOr:
    case e_OpLogicAnd:
      return {1, e_AssocLeft};
    case '<':
    case '>':
    case e_OpEqual:
    case e_OpNotEqual:
    case e_OpGreaterEqual:
    case e_OpLessEqual:
      return {2, e_AssocLeft};
    case '+':
    case '-':
      return {3, e_AssocLeft};
    case '*':
    case '/':
    case '%':
      return {4, e_AssocLeft};
    case '&':
    case '|':
      return {5, e_AssocLeft};
    case e_OpShiftLeft:
    case e_OpShiftRight:
      return {6, e_AssocLeft};
    case '^':
      // Right-associative: 2^3^2 is 2^(3^2) = 512.
      return {8, e_AssocRight};
    case e_OpQuestion:
      return {k_nConditionalLevel, e_AssocNonAssoc};
    default:
      return {0, e_AssocNone};
  }
}

// Takes over both operands; the new node computes its value in its constructor. The conditional
// has three operands and is built in ParseExpression.
Ptr_c<EParserNode_c> MakeBinary(int nOperator, Ptr_c<EParserNode_c> l, Ptr_c<EParserNode_c> r) {
  using N = EParserNode_c;
  switch (nOperator) {
    case '+':
      return N::Make<EPOperatorAdd_c>(std::move(l), std::move(r));
    case '-':
      return N::Make<EPOperatorSub_c>(std::move(l), std::move(r));
    case '*':
      return N::Make<EPOperatorMul_c>(std::move(l), std::move(r));
    case '/':
      return N::Make<EPOperatorDiv_c>(std::move(l), std::move(r));
    case '%':
      return N::Make<EPOperatorMod_c>(std::move(l), std::move(r));
    case '&':
      return N::Make<EPOperatorAND_c>(std::move(l), std::move(r));
    case '|':
      return N::Make<EPOperatorOR_c>(std::move(l), std::move(r));
    case '^':
      return N::Make<EPOperatorPow_c>(std::move(l), std::move(r));
    case e_OpShiftLeft:
      return N::Make<EPOperatorLShift_c>(std::move(l), std::move(r));
    case e_OpShiftRight:
      return N::Make<EPOperatorRShift_c>(std::move(l), std::move(r));
    case e_OpLogicAnd:
      return N::Make<EPLogicOperatorAND_c>(std::move(l), std::move(r));
    case e_OpLogicOr:
      return N::Make<EPLogicOperatorOR_c>(std::move(l), std::move(r));
    case '<':
      return N::Make<EPLogicOperatorLESS_c>(std::move(l), std::move(r));
    case '>':
      return N::Make<EPLogicOperatorGREATER_c>(std::move(l), std::move(r));
    case e_OpLessEqual:
      return N::Make<EPLogicOperatorLESSorEQ_c>(std::move(l), std::move(r));
    case e_OpGreaterEqual:
      return N::Make<EPLogicOperatorGREATERorEQ_c>(std::move(l), std::move(r));
    case e_OpEqual:
      return N::Make<EPLogicOperatorEQUAL_c>(std::move(l), std::move(r));
    case e_OpNotEqual:
      return N::Make<EPLogicOperatorNOTEQ_c>(std::move(l), std::move(r));
    default:
      return nullptr;
  }
}

// Operator-precedence parser that decides every shift and reduce as an LALR(1)
// parser with the precedence table above would, and counts the entries such a
// parser's state stack would hold, failing as it would when they run out.
class Parser_c {
 public:
  explicit Parser_c(const std::string& cText) : m_Scanner(cText) {}

  Ptr_c<EParserNode_c> Run() {
    Ptr_c<EParserNode_c> pRoot = ParseExpression(0, e_AssocNone);
    if (m_bFailed) return nullptr;
    // Catches what is left after a complete expression, such as the second number in "1 2" or a
    // stray ')'. An empty text has already failed, as an operand was due.
    if (Peek().m_eKind != e_TokenEnd) return SyntaxError();
    return pRoot;
  }

 private:
  // Scans only when a token is asked for, so identifiers are looked up no earlier than needed. The
  // reference points at m_Lookahead, which Shift clears and the next scan overwrites; callers copy
  // what they need before shifting.
  const Token_s& Peek() {
    if (!m_bHasLookahead) {
      m_Lookahead = m_Scanner.Next();
      m_bHasLookahead = true;
    }
    return m_Lookahead;
  }
  // Shifts the lookahead; false (after the report) when the stack is full.
  bool Shift() {
    m_bHasLookahead = false;
    m_Lookahead.m_pNode = nullptr;
    // A shift adds one entry and each reduction takes off all but one of its own, so a finished
    // operand or expression leaves the depth one higher than it found it. 1+2*3 climbs from 1 to
    // 6, drops to 4 after the product and to 2 after the sum. Nested parsing follows a shift that
    // is not yet reduced, so this limit also bounds the recursion.
    if (++m_nDepth >= ExpressionParser::k_nStackSize) {
      fputs("memory exhausted\n", stdout);
      m_bFailed = true;
      return false;
    }
    return true;
  }
  Ptr_c<EParserNode_c> SyntaxError() {
    fputs("syntax error\n", stdout);
    m_bFailed = true;
    return nullptr;
  }
  bool IsOperator(int nOperator) {
    const Token_s& t = Peek();
    return t.m_eKind == e_TokenOperator && t.m_nOperator == nOperator;
  }

  // A value, a parenthesised expression or a prefix operator with its operand.
  Ptr_c<EParserNode_c> ParseOperand() {
    const Token_s& t = Peek();
    if (t.m_eKind == e_TokenValue) {
      // Copied first, because Shift drops the token's node.
      Ptr_c<EParserNode_c> pNode = t.m_pNode;
      if (!Shift()) return nullptr;
      return pNode;
    }
    if (t.m_eKind != e_TokenOperator) return SyntaxError();
    int nOperator = t.m_nOperator;
    if (nOperator == '(') {
      if (!Shift()) return nullptr;
      Ptr_c<EParserNode_c> pInner = ParseExpression(0, e_AssocNone);
      if (m_bFailed) return nullptr;
      if (!IsOperator(')')) return SyntaxError();
      if (!Shift()) return nullptr;
      // '(', expression and ')' become one entry: three less two.
      m_nDepth -= 2;
      return pInner;
    }
    if (nOperator == '-' || nOperator == '~' || nOperator == '!') {
      if (!Shift()) return nullptr;
      // At this level only '^' and the conditional are taken into the operand; -2+3 leaves the '+'
      // to the caller and gives 1.
      Ptr_c<EParserNode_c> pOperand = ParseExpression(k_nPrefixLevel, e_AssocNone);
      if (m_bFailed) return nullptr;
      m_nDepth -= 1;
      if (nOperator == '-') return EParserNode_c::Make<EPOperatorNeg_c>(std::move(pOperand));
      if (nOperator == '~') return EParserNode_c::Make<EPOperatorInvert_c>(std::move(pOperand));
      return EParserNode_c::Make<EPOperatorNOT_c>(std::move(pOperand));
    }
    // Any other operator where an operand is due, including a leading '+'.
    return SyntaxError();
  }

  // An expression standing right of an operator of the given binding (level 0:
  // none). Operators that bind tighter are taken in; a looser one, or an equal
  // one of a left-associative level, ends the expression; an equal one of a
  // non-associative level is an error.
  Ptr_c<EParserNode_c> ParseExpression(int nContextLevel, Assoc_e eContextAssoc) {
    Ptr_c<EParserNode_c> pLeft = ParseOperand();
    if (m_bFailed) return nullptr;
    // Each round folds one operator into pLeft, which gives left grouping: in 1-2-3 the right side
    // of the first '-' stops at the second one, pLeft becomes -1, and the next round makes it -4.
    for (;;) {
      Binding_s b = BindingOf(Peek());
      if (b.m_nLevel == 0 || b.m_nLevel < nContextLevel) return pLeft;
      if (b.m_nLevel == nContextLevel) {
        // Reached when a conditional follows the false branch of another, as in a/?b/:c/?d/:e;
        // parentheses are needed there.
        if (eContextAssoc == e_AssocNonAssoc) return SyntaxError();
        if (eContextAssoc != e_AssocRight) return pLeft;
      }
      int nOperator = Peek().m_nOperator;
      if (!Shift()) return nullptr;
      if (nOperator == e_OpQuestion) {
        // Enclosed by "/?" and "/:", so it starts afresh at level 0 and may hold any operator,
        // another conditional included.
        Ptr_c<EParserNode_c> pIfTrue = ParseExpression(0, e_AssocNone);
        if (m_bFailed) return nullptr;
        if (!IsOperator(e_OpColon)) return SyntaxError();
        if (!Shift()) return nullptr;
        // Takes a single operand, since no operator binds tighter: 1/?2/:3+4 is (1/?2/:3)+4 and
        // gives 6.
        Ptr_c<EParserNode_c> pIfFalse = ParseExpression(k_nConditionalLevel, e_AssocNonAssoc);
        if (m_bFailed) return nullptr;
        // Condition, "/?", true branch, "/:" and false branch become one entry.
        m_nDepth -= 4;
        pLeft = EParserNode_c::Make<EPTernaryOperator_c>(std::move(pLeft), std::move(pIfTrue), std::move(pIfFalse));
      } else {
        Ptr_c<EParserNode_c> pRight = ParseExpression(b.m_nLevel, b.m_eAssoc);
        if (m_bFailed) return nullptr;
        m_nDepth -= 2;
        pLeft = MakeBinary(nOperator, std::move(pLeft), std::move(pRight));
      }
    }
  }

  Scanner_c m_Scanner;
  Token_s m_Lookahead;
  bool m_bHasLookahead = false;
  int m_nDepth = 1;  // the start state
  bool m_bFailed = false;
};

}  // namespace

namespace ExpressionParser {

Ptr_c<EParserNode_c> Parse(const String& cText, EPVariableSource_c* pSource) {
  std::vector<Ptr_c<EPVariableSource_c>>& cSources = Sources();
  if (pSource) cSources.push_back(Ptr_c<EPVariableSource_c>(pSource));
  Ptr_c<EParserNode_c> pRoot;
  {
    Parser_c cParser(cText.GetStdString());
    pRoot = cParser.Run();
  }
  if (pSource) {
    // Searched by pointer and ended at the first match, so when nested parses use the same source
    // each of them removes one entry.
    for (auto i = cSources.begin(); i != cSources.end(); ++i) {
      if (i->Get() == pSource) {
        cSources.erase(i);
        break;
      }
    }
  }
  return pRoot;
}

// Names differing only in case share one variable. Trees parsed earlier hold constants made from
// the old value and do not change.
void SetVariable(const String& cName, const Variant& cValue) { Variables()[cName.GetLower()] = cValue; }

// The result says whether the text could be parsed. On failure *pResult keeps its value, and a
// null pResult allows a mere syntax check.
bool Evaluate(const String& cText, Variant* pResult, EPVariableSource_c* pSource) {
  // Keeps a reference until the result has been read, since Parse gives up its own when it takes
  // the source off the list.
  Ptr_c<EPVariableSource_c> pHold(pSource);
  Ptr_c<EParserNode_c> pRoot = Parse(cText, pSource);
  if (pRoot && pResult) *pResult = pRoot->GetValue();
  return static_cast<bool>(pRoot);
}

Ptr_c<EParserNode_c> LookupVariable(const String& cIdentifier) {
  // A copy: a source may parse texts of its own while it answers.
  std::vector<Ptr_c<EPVariableSource_c>> cSources = Sources();
  // The oldest source is asked first, so that of an outer parse comes before that of a nested one,
  // and all come before the variables of SetVariable. Sources get the name as written; only the
  // map lookup lowers its case.
  for (const Ptr_c<EPVariableSource_c>& pSource : cSources) {
    if (Ptr_c<EParserNode_c> pNode = pSource->LookupVariable(cIdentifier)) return pNode;
  }
  const std::map<String, Variant>& cVariables = Variables();
  auto i = cVariables.find(cIdentifier.GetLower());
  if (i != cVariables.end()) return Constant(i->second);
  dbPrint(DB_ERROR, "ExpressionParser", "Unknown variable %s\n", cIdentifier.GetCString());
  // An unknown name does not fail the parse: it is logged and stands as a default Variant, so
  // Evaluate can still return true.
  return Constant(Variant());
}

}  // namespace ExpressionParser
