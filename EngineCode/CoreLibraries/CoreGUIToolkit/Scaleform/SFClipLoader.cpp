/*
 * Connects the framework movie's script to the clip manager: RegisterClass publishes three static
 * functions under one script class name, and a script call to one of them ends in the manager's
 * singleton. Nothing is stored here, so a report that arrives while no manager exists is dropped
 * without a trace.
 */
#include "CoreGUIToolkit/Scaleform/SFClipLoader.h"

#include "CoreGUIToolkit/Scaleform/ActionScriptClassDecl.h"
#include "CoreGUIToolkit/Scaleform/FlashClipManager.h"

void SFClipLoader::RegisterClass() {
  Ptr_c<ActionScriptClassDecl<SFClipLoader>> decl =
      ActionScriptClassDecl<SFClipLoader>::Create(String("GUIFramework.SFClipLoaderBase"));
  decl->SetConstructor<>();
  decl->AddStaticFunction("ClipLoaded", &SFClipLoader::ClipLoaded);
  decl->AddStaticFunction("ClipUnloaded", &SFClipLoader::ClipUnloaded);
  decl->AddStaticFunction("FlashKeyboardFocusChanged", &SFClipLoader::FlashKeyboardFocusChanged);
  ActionScriptClass::RegisterClass(decl);
}

void SFClipLoader::ClipLoaded(const String& path, bool loaded) {
  if (FlashClipManager* manager = FlashClipManager::GetInstance()) manager->OnClipLoaded(path, loaded);
}

void SFClipLoader::ClipUnloaded(const String& path) {
  if (FlashClipManager* manager = FlashClipManager::GetInstance()) manager->OnClipUnloaded(path);
}

// Unlike the two clip reports, this emits the manager's signal directly instead of calling a
// handler on it.
void SFClipLoader::FlashKeyboardFocusChanged(bool focused) {
  if (FlashClipManager* manager = FlashClipManager::GetInstance()) manager->SignalKeyboardFocusChanged.Emit(focused);
}
