/*
 * Keeps the two configured answers as text and parses them on every request; the result, 0 for
 * none, goes to GetDialogAnswer beside the environment variable's name.
 */
#include "UpdateManager/Dialogs/DialogAnswers.h"

#include <cstring>

#include "CoreDebugReport/ErrorHandler.h"

namespace patcher_n {
namespace {
char s_CrashAnswer[32];
char s_AssertAnswer[32];

void Store(char (&out)[32], const char* text) {
  // Copies 31 bytes at most, leaving room for the terminator.
  const size_t n = text ? strnlen(text, sizeof out - 1) : 0;
  if (n > 0) memcpy(out, text, n);
  out[n] = '\0';
}
}  // namespace

void SetDialogAnswerSettings(const char* crashAnswer, const char* assertAnswer) {
  Store(s_CrashAnswer, crashAnswer);
  Store(s_AssertAnswer, assertAnswer);
}

int GetRequestedCrashAnswer() { return GetDialogAnswer("VK_CRASH_DIALOG_ANSWER", ParseDialogAnswer(s_CrashAnswer, 0)); }

int GetRequestedAssertAnswer() { return GetDialogAnswer("VK_ASSERT_ANSWER", ParseDialogAnswer(s_AssertAnswer, 0)); }

}  // namespace patcher_n
