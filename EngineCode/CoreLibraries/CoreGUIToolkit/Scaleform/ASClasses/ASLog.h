#pragma once
// "com.GameInterface.LogBase": static functions through which the interface
// movie writes log lines and reads back the recent lines of the whole log.
//
// Lines go to dbPrint on the channel "Scaleform/<category>" ("Scaleform" for an
// empty category), formatted as the format class's Printf does (without values
// the format is written as it stands). While forwarding is on, the log hook
// keeps the last 100 printed lines, oldest first, in a process-wide cache
// under its own mutex; the hook runs on every thread that logs, inside the
// log's printing lock. Nothing that holds the cache mutex writes to the log.
// The functions the movie calls run on the main thread.

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptObject.h"
#include "CoreGUIToolkit/Scaleform/SFFunctionObject.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"

namespace asc {

class ASLog : public ActionScriptObject<PtrTarget_c> {
 public:
  // Most lines the cache keeps.
  static constexpr size_t k_nMaxCachedLines = 100;

  // Declares the class with its nine static functions and registers it.
  static void RegisterClass();

  static void Error(const String& category, const String& format, const SFVarArgs& values);
  static void Warning(const String& category, const String& format, const SFVarArgs& values);
  static void Info2(const String& category, const String& format, const SFVarArgs& values);
  static void Info1(const String& category, const String& format, const SFVarArgs& values);
  static void Info0(const String& category, const String& format, const SFVarArgs& values);
  // The text is built even when the level or channel is filtered out.
  static void Print(dbDebugLevel_e level, const String& category, const String& format, const SFVarArgs& values);

  // On installs the cache hook as the log callback, off removes it; the cache
  // keeps its lines either way. True until first set.
  static void SetMsgForward(bool on);
  static bool GetMsgForward();
  // The cached lines as a script array of strings, oldest first, and an empty
  // cache. Without a current movie: undefined, and the cache keeps its lines.
  static Scaleform::GFx::Value GetMsgCache();

  // The log hook: appends one printed line, dropping the oldest beyond 100.
  static void CacheLine(const char* line);
};

}  // namespace asc
