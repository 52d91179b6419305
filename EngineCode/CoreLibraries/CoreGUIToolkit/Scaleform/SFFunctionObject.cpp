/*
 * Holds the parts of the function objects that need no template: the two slots for the current
 * call's parameters, the argument lookup and the error message for a method without its native
 * object.
 */
#include "CoreGUIToolkit/Scaleform/SFFunctionObject.h"

#include "CoreDebug/DebugPrint.h"

const Scaleform::GFx::FunctionHandler::Params* SFFunctionObjectBase::s_pCurrentCallParams = nullptr;
const Scaleform::GFx::FunctionHandler::Params* SFFunctionObjectBase::s_pCurrentConstructorParams = nullptr;

SFFunctionObjectBase::SFFunctionObjectBase(const Ptr_c<ActionScriptClass>& pDeclaration, const String& name)
    : m_sName(name), m_Declaration(pDeclaration) {}

SFFunctionObjectBase::~SFFunctionObjectBase() = default;

namespace sffo_detail {

// The fallback is one shared static, so the returned reference stays valid: with ArgCount 1, index
// 1 yields undefined.
const Scaleform::GFx::Value& ArgAt(const Params& p, unsigned i) {
  static const Scaleform::GFx::Value s_Undefined;
  return i < p.ArgCount && p.pArgs != nullptr ? p.pArgs[i] : s_Undefined;
}

void LogMethodWithoutObject(const String& name, const Ptr_c<ActionScriptClass>& pDeclaration) {
  // Tested first so that no text is formatted when it would not be printed.
  if (!dbShouldPrint(DB_ERROR, "Scaleform")) return;
  String text = String::Formatted(
      "SFMethodObject::Call(): \"%s\" called on an object without a native object of %s; "
      "not called.\n",
      name.GetCString(), pDeclaration ? pDeclaration->GetClassPath().GetCString() : "its class");
  dbPrint(DB_ERROR, "Scaleform", "%s", text.GetCString());
}

}  // namespace sffo_detail
