// Parses arbitrary bytes as a formula text, with and without a variable source,
// and changes a source node afterwards so the tree recomputes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "CoreIO/Expression/ExpressionParser.h"

namespace {
class Source_c : public EPVariableSource_c {
 public:
  Ptr_c<EParserNode_c> LookupVariable(const String& cIdentifier) override {
    if (cIdentifier != "v") return nullptr;
    return m_pNode;
  }
  Ptr_c<EParserNode_c> m_pNode = EParserNode_c::Make<EPConstantNode_c>(Variant(int32_t(0)));
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool s_bQuiet = (freopen("/dev/null", "w", stdout), true);  // the parser reports on stdout
  (void)s_bQuiet;
  String sText(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  Variant v;
  ExpressionParser::Evaluate(sText, &v);
  Ptr_c<Source_c> pSource = Ptr_c<Source_c>::Adopt(new Source_c);
  Ptr_c<EParserNode_c> pRoot = ExpressionParser::Parse(sText, pSource.Get());
  pSource->m_pNode->SetValue(Variant(int32_t(-1)), true);
  pSource->m_pNode->SetValue(Variant(0.5f), true);
  return 0;
}
