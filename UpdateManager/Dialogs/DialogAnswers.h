#pragma once
// Where the crash and assertion dialogs take their answer: the environment
// ("VK_CRASH_DIALOG_ANSWER", "VK_ASSERT_ANSWER") first, then the setting the
// entry function passes in (from the configuration), then the dialog's default
// button. Words: send, donotsend; continue, debug, quit (or their numbers).
// The settings are stored in fixed buffers, so the crash path reads them
// without allocating; set them at start-up, before other threads run.

namespace patcher_n {

// Null or empty clears a setting; longer texts than 31 bytes are cut.
void SetDialogAnswerSettings(const char* crashAnswer, const char* assertAnswer);
// The answer asked for (CrashDialogResult_e / HandleAssertResult_e values), or 0
// when neither the environment nor the setting names one.
int GetRequestedCrashAnswer();
int GetRequestedAssertAnswer();

}  // namespace patcher_n
