#pragma once
// The engine side of the script class GUIFramework.SFClipLoaderBase, through
// which the framework movie's script reports clip events to the clip manager.
// Instances made by the script's new carry nothing of their own; the three
// static functions ClipLoaded(path, loaded), ClipUnloaded(path) and
// FlashKeyboardFocusChanged(focused) forward to the one clip manager (missing
// arguments read as "" and false).

#include "CoreGUIToolkit/Scaleform/ActionScriptObject.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"

class SFClipLoader : public ActionScriptObject<PtrTarget_c> {
 public:
  SFClipLoader() = default;
  ~SFClipLoader() override = default;

  // Declares and registers the class; run once by the clip manager's constructor.
  static void RegisterClass();

  static void ClipLoaded(const String& path, bool loaded);
  static void ClipUnloaded(const String& path);
  static void FlashKeyboardFocusChanged(bool focused);
};
