#pragma once
// Message boxes in the forms the program uses: a caption, a text and OK, or Yes
// and No (k_nMessageBoxYesNo in the flags); the answers are 1 (OK), 6 (Yes) and
// 7 (No). With a display the box is a window drawn by the dialog program
// ("UpdateManagerDialog message FLAGS CAPTION TEXT"), which the calling thread
// waits for as for a modal box, without a limit: the player answers it. The
// box is as wide as the text's longest line, up to the screen's width, and
// wraps the text there (a word wider than that breaks between characters); it
// is as tall as the text takes. The icon the flags name (0x10 error, 0x20
// question, 0x30 warning, 0x40 information) stands left of the text.
// Enter presses the focused button (the first: OK or Yes); Escape and the close
// box press OK, and do nothing in a Yes/No box.

#include <cstdint>
#include <string>

#include "Platform/Window/DialogWindow.h"

namespace patcher_n {

constexpr uint32_t k_nMessageBoxYesNo = 0x4;
constexpr int k_nMessageBoxOk = 1;
constexpr int k_nMessageBoxYes = 6;
constexpr int k_nMessageBoxNo = 7;

// The icon the flags name (0x10, 0x20, 0x30 or 0x40), 0 for none.
int32_t MessageBoxIcon(uint32_t flags);
// The box's window: its text, its buttons at the bottom right, then its icon
// (when the flags name one). `screenWidth` 0: the display's.
vkWindow_n::DialogSpec_s MakeMessageBoxSpec(const std::string& caption, const std::string& text, uint32_t flags,
                                            int32_t screenWidth = 0);

// Shows the box through the dialog program and waits for the answer; 0 when no
// window could be shown (the program missing, no display, the window closed unanswered).
int ShowMessageBoxWindow(const std::string& caption, const std::string& text, uint32_t flags);
// The dialog program's path (null: "UpdateManagerDialog" beside this program).
void SetMessageBoxProgram(const char* path);

}  // namespace patcher_n
