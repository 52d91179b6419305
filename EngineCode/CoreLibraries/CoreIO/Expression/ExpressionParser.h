#pragma once
// Formula texts over numbers, strings and named variables, parsed into
// expression trees (EParserNode.h). Not re-entrant across threads: Parse,
// Evaluate and SetVariable are called by one thread at a time.
//
// Operands: decimal integers (int32), "0x" hexadecimal integers (int32),
// digits.digits floats, "..." strings (a backslash takes the next character
// literally), the lower-case keywords true and false, and identifiers made of
// letters, digits, '_', '$', ':' and '?'. The conditional is written
// c /? a /: b. Binding, loosest first (all binary levels left-associative
// except ^):
//   || &&  |  < > == != >= <=  |  + -  |  * / %  |  & |(bitwise)  |  << >>  |
//   prefix - ~ !  |  ^ (right)  |  /? /: (its condition and its last part are
//   single operands; a conditional directly followed by /? is an error)
// Syntax errors write "syntax error" to the standard output; nesting deeper than
// the parser's 200-entry stack fails with "memory exhausted".

#include "CoreIO/Expression/EParserNode.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"
#include "CoreUtils/Variant.h"

// A supplier of variable nodes, asked before the global variables. The node
// it returns is used as it is, so it may change its value later and the trees
// built over it follow.
class EPVariableSource_c : public PtrTarget_c {
 public:
  ~EPVariableSource_c() override = default;
  // The node of the identifier as written, or none.
  virtual Ptr_c<EParserNode_c> LookupVariable(const String& cIdentifier) = 0;
};

namespace ExpressionParser {

// Entries of the parser's state stack; deeper nesting fails.
constexpr int k_nStackSize = 200;

// The root of the text's tree, or none when it does not parse. `pSource` may be null.
Ptr_c<EParserNode_c> Parse(const String& cText, EPVariableSource_c* pSource = nullptr);
// Stores a copy of the value under the lower-cased name, replacing an earlier one.
void SetVariable(const String& cName, const Variant& cValue);
// Parses the text and copies the root's value into *pResult (when given). True
// exactly when the text parsed; *pResult is untouched otherwise. A true result
// may still be void (an unknown variable, a refused division).
bool Evaluate(const String& cText, Variant* pResult, EPVariableSource_c* pSource = nullptr);
// The node of an identifier: the first variable source that knows it, else a
// constant copy of the global variable, else a void constant after logging
// "Unknown variable".
Ptr_c<EParserNode_c> LookupVariable(const String& cIdentifier);

}  // namespace ExpressionParser
