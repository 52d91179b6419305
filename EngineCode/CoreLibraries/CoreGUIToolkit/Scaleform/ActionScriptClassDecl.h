#pragma once
// ActionScriptClassDecl<T>: builds the declaration of a script class whose
// constructor creates T objects (ActionScriptObject subclasses). Every step
// installs at once when a movie is current; otherwise SetMovie installs later.
//
//   Ptr_c<ActionScriptClassDecl<ASFormat>> decl = ActionScriptClassDecl<ASFormat>::Create("com.Utils.Format");
//   decl->SetConstructor<const String&>();
//   decl->AddMethod("GetString", &ASFormat::GetString);
//   decl->AddStaticFunction("Printf", &ASFormat::Printf);
//   ActionScriptClass::RegisterClass(decl);

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptObject.h"
#include "CoreGUIToolkit/Scaleform/SFFunctionObject.h"

template <class T>
class ActionScriptClassDecl : public ActionScriptClass {
 public:
  explicit ActionScriptClassDecl(const String& classPath) : ActionScriptClass(classPath) {}
  ~ActionScriptClassDecl() override = default;

  static Ptr_c<ActionScriptClassDecl> Create(const String& classPath) {
    return Ptr_c<ActionScriptClassDecl>::Adopt(new ActionScriptClassDecl(classPath));
  }

  // A constructor taking the script arguments as A..., then an install.
  template <class... A>
  void SetConstructor() {
    m_pConstructorObject = Scaleform::Ptr<Scaleform::GFx::FunctionHandler>(new SFConstructorObjectV<T, A...>(Self()));
    Install(true);
  }

  template <class C, class R, class... A>
  void AddMethod(const char* name, R (C::*pMethod)(A...)) {
    AddMethodObject(new SFMethodObjectV<T, C, R, A...>(Self(), String(name), pMethod));
  }
  template <class C, class R, class... A>
  void AddMethod(const char* name, R (C::*pMethod)(A...) const) {
    AddMethodObject(new SFMethodObjectV<T, C, R, A...>(Self(), String(name), pMethod));
  }

  template <class R, class... A>
  void AddStaticFunction(const char* name, R (*pFunction)(A...)) {
    auto* pObject =
        new SFStaticFunctionObjectV<ActionScriptClass, ActionScriptClass, R, A...>(Self(), String(name), pFunction);
    m_cStaticFunctions.push_back(Scaleform::Ptr<SFFunctionObjectBase>(pObject));
    pObject->AddRef();
    InstallFunction(m_ConstructorValue, pObject);
  }

 private:
  Ptr_c<ActionScriptClass> Self() { return Ptr_c<ActionScriptClass>(this); }
  void AddMethodObject(SFFunctionObjectBase* pObject) {
    m_cMethods.push_back(Scaleform::Ptr<SFFunctionObjectBase>(pObject));
    pObject->AddRef();
    InstallFunction(m_PrototypeValue, pObject);
  }
};
