/*
 * Requests the load and unload of one clip from the framework's script and records the answer.
 * LoadFlash only sends the request; the outcome arrives through OnLoaded, and WaitUntilLoaded
 * advances the framework movie until that has happened.
 */
#include "CoreGUIToolkit/Scaleform/SFMovieClip.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/FlashClipManager.h"
#include "CoreGUIToolkit/Scaleform/SFMember.h"
#include "CoreUtils/DeltaTimer.h"

using Scaleform::GFx::Value;

SFMovieClip::SFMovieClip(const Ptr_c<SFMovieWrapper>& pFrameworkClip, const String& name)
    : m_pFrameworkClip(pFrameworkClip), m_sName(name) {}

SFMovieClip::~SFMovieClip() {
  // Released first, while m_pFrameworkClip still keeps the movie behind the value alive.
  m_ScriptObject.SetUndefined();
  m_pFrameworkClip = nullptr;
}

void SFMovieClip::LoadFlash(const String& url, bool flag, int a, int b, const Value& initObject) {
  if (!m_pFrameworkClip) return;
  ActionScriptClass::InvokeFunction("LoadFlash", url, m_sName, flag, a, b, initObject);
}

void SFMovieClip::OnLoaded(bool success) {
  if (m_bLoaded) return;
  // Set before the signal, so a repeated report from inside a slot returns at once. It is set on
  // failure too: IsLoaded means reported, not successful.
  m_bLoaded = 1;
  if (success) {
    Value object;
    if (SFGetVariable(object, m_sName.GetCString())) m_ScriptObject = object;
  }
  // A slot may drop the last outside reference; this one keeps the clip and its signal alive until
  // Emit returns.
  Ptr_c<SFMovieClip> keep(this);
  SignalLoaded.Emit(this, success);
}

void SFMovieClip::UnloadFlash() {
  m_bUnloading = 1;
  if (m_pFrameworkClip && m_pFrameworkClip->GetMovie())
    SFInvokeArgs(m_pFrameworkClip->GetMovie(), "UnloadFlash", "%s", m_sName.GetCString());
}

bool SFMovieClip::WaitUntilLoaded(unsigned maxPasses) {
  FlashClipManager* manager = FlashClipManager::GetInstance();
  Ptr_c<SFMovieWrapper> framework = manager ? manager->GetFrameworkClip() : Ptr_c<SFMovieWrapper>();
  if (!framework) return false;
  // Advancing can bring a failed load report, on which the manager drops the clip; the members are
  // still read afterwards.
  Ptr_c<SFMovieClip> keep(this);
  for (unsigned pass = 0; !m_bLoaded && pass < maxPasses; ++pass)
    framework->Advance(DeltaTimer::GetInstance().GetDeltaSeconds());
  if (!m_bLoaded)
    dbPrint(DB_ERROR, "Scaleform", "SFMovieClip::WaitUntilLoaded(): \"%s\" not loaded after %u passes.\n",
            m_sName.GetCString(), maxPasses);
  return m_bLoaded != 0;
}
