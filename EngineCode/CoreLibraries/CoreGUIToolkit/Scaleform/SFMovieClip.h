#pragma once
// SFMovieClip: one clip the framework movie loads inside itself on the
// program's request. A clip goes from created to loaded once (successfully or
// not) and possibly to unloading; the clip manager drops it on a failed load,
// on the framework's unload report or when the framework goes. Main thread only.

#include "CoreGUIToolkit/Scaleform/SFMovieWrapper.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/Signal.h"
#include "CoreString/String.h"

class SFMovieClip : public PtrTarget_c {
 public:
  // Passes of WaitUntilLoaded before it gives up.
  static constexpr unsigned k_nMaxWaitPasses = 1000;

  // Emitted once, when the framework reports the load; a slot may take the clip alone.
  Signal<void, SFMovieClip*, bool> SignalLoaded;
  // Emitted when the framework reports the clip unloaded.
  Signal<void, SFMovieClip*> SignalUnloaded;

  SFMovieClip(const Ptr_c<SFMovieWrapper>& pFrameworkClip, const String& name);
  ~SFMovieClip() override;

  // Asks the framework's script to load url under this clip's name:
  // LoadFlash(url, name, flag, a, b, initObject). Nothing without a framework.
  void LoadFlash(const String& url, bool flag, int a, int b, const Scaleform::GFx::Value& initObject);
  // The framework's load report. Only the first counts: it sets the loaded
  // flag, on success takes the clip's script object (the movie variable of the
  // clip's name), then emits SignalLoaded.
  void OnLoaded(bool success);
  // Marks the clip unloading and asks the framework's script to unload it.
  void UnloadFlash();
  // Advances the clip manager's framework movie by the process clock's frame
  // delta until the load is reported, at most maxPasses times. True when
  // loaded; false without a framework movie or when the passes ran out.
  bool WaitUntilLoaded(unsigned maxPasses = k_nMaxWaitPasses);

  const String& GetName() const { return m_sName; }
  const Ptr_c<SFMovieWrapper>& GetFrameworkClip() const { return m_pFrameworkClip; }
  const Scaleform::GFx::Value& GetScriptObject() const { return m_ScriptObject; }
  bool IsLoaded() const { return m_bLoaded != 0; }
  bool IsUnloading() const { return m_bUnloading != 0; }

 protected:
  Ptr_c<SFMovieWrapper> m_pFrameworkClip;
  String m_sName;
  Scaleform::GFx::Value m_ScriptObject;
  uint8_t m_bLoaded = 0;
  uint8_t m_bUnloading = 0;
};
