/*
 * Carries log lines both ways between scripts and the engine log. The level functions funnel into
 * Print, which formats the text and passes it to dbPrint; separately, CacheLine receives printed
 * lines as the log callback and stores them until GetMsgCache hands them to the script. The two
 * directions share just the log itself, and the cache mutex guards the stored lines because
 * CacheLine can run on any logging thread.
 */
#include "CoreGUIToolkit/Scaleform/ASClasses/ASLog.h"

#include <boost/thread/mutex.hpp>
#include <deque>
#include <mutex>

#include "CoreDebug/dbPrintState.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASFormat.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClassDecl.h"

using Scaleform::GFx::Value;

namespace asc {

namespace {

// Remembers the last setting for GetMsgForward. CacheLine does not consult it: whether lines reach
// the cache depends on the callback that SetMsgForward installs or removes.
bool g_bMsgForward = true;

// The cache and its mutex live from static initialisation to exit.
struct MessageCache_s {
  boost::mutex m_Lock;
  std::deque<String> m_cLines;
};
MessageCache_s& Cache() {
  // Constructed at the first call; the language guarantees a single construction even when several
  // logging threads arrive together.
  static MessageCache_s s_Cache;
  return s_Cache;
}

}  // namespace

void ASLog::RegisterClass() {
  Ptr_c<ActionScriptClassDecl<ASLog>> pDecl = ActionScriptClassDecl<ASLog>::Create(String("com.GameInterface.LogBase"));
  pDecl->AddStaticFunction("Error", &ASLog::Error);
  pDecl->AddStaticFunction("Warning", &ASLog::Warning);
  pDecl->AddStaticFunction("Info2", &ASLog::Info2);
  pDecl->AddStaticFunction("Info1", &ASLog::Info1);
  pDecl->AddStaticFunction("Info0", &ASLog::Info0);
  pDecl->AddStaticFunction("Print", &ASLog::Print);
  pDecl->AddStaticFunction("SetMsgForward", &ASLog::SetMsgForward);
  pDecl->AddStaticFunction("GetMsgForward", &ASLog::GetMsgForward);
  pDecl->AddStaticFunction("GetMsgCache", &ASLog::GetMsgCache);
  ActionScriptClass::RegisterClass(pDecl);
}

void ASLog::Error(const String& category, const String& format, const SFVarArgs& values) {
  Print(DB_ERROR, category, format, values);
}
void ASLog::Warning(const String& category, const String& format, const SFVarArgs& values) {
  Print(DB_WARNING, category, format, values);
}
void ASLog::Info2(const String& category, const String& format, const SFVarArgs& values) {
  Print(DB_INFO2, category, format, values);
}
void ASLog::Info1(const String& category, const String& format, const SFVarArgs& values) {
  Print(DB_INFO1, category, format, values);
}
void ASLog::Info0(const String& category, const String& format, const SFVarArgs& values) {
  Print(DB_INFO0, category, format, values);
}

void ASLog::Print(dbDebugLevel_e level, const String& category, const String& format, const SFVarArgs& values) {
  String text = ASFormat::Printf(format, values);
  String channel("Scaleform");
  if (!category.IsEmpty()) {
    channel += "/";
    channel += category;
  }
  // The finished text is passed as an argument to "%s" because it may contain percent signs of its
  // own, which dbPrint would otherwise read as directives.
  if (dbShouldPrint(level, channel.GetCString())) dbPrint(level, channel.GetCString(), "%s", text.GetCString());
}

void ASLog::SetMsgForward(bool on) {
  g_bMsgForward = on;
  SetLogCallback(on ? &ASLog::CacheLine : nullptr);
}

bool ASLog::GetMsgForward() { return g_bMsgForward; }

Value ASLog::GetMsgCache() {
  // The array is made before the lines are taken, and the strings after the
  // mutex is released: either may log, and the hook on this thread takes the mutex.
  Value array;
  if (!ActionScriptClass::CreateArray(&array)) return Value();
  std::deque<String> lines;
  {
    std::lock_guard<boost::mutex> lock(Cache().m_Lock);
    // The swap takes the lines and empties the cache in one step under the lock, so no line is
    // returned twice, and a line logged during the conversion below waits for the next call.
    lines.swap(Cache().m_cLines);
  }
  for (const String& line : lines) {
    Value text;
    ActionScriptClass::CreateString(&text, line.GetCString());
    array.PushBack(text);
  }
  return array;
}

void ASLog::CacheLine(const char* line) {
  MessageCache_s& cache = Cache();
  // Room is made before the append: with 100 lines held, the oldest goes and the new one makes 100
  // again. The mutex is not recursive, so logging inside this scope could re-enter the hook and
  // block on itself.
  std::lock_guard<boost::mutex> lock(cache.m_Lock);
  while (cache.m_cLines.size() >= k_nMaxCachedLines) cache.m_cLines.pop_front();
  cache.m_cLines.emplace_back(line != nullptr ? line : "");
}

}  // namespace asc
