#pragma once
// Runs a scope with the x87 precision control at 53 bits (double) and restores
// the caller's control word when it ends. Script code of the movie expects
// double rounding; on x86_64 doubles use SSE, so this only matters for x87 code
// run inside the scope. Other processors have no such control: a no-op there.

#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

class Fpu53Scope {
 public:
  Fpu53Scope() {
#if defined(__i386__) || defined(__x86_64__)
    _FPU_GETCW(m_nOldWord);
    fpu_control_t word = static_cast<fpu_control_t>((m_nOldWord & ~_FPU_EXTENDED) | _FPU_DOUBLE);
    _FPU_SETCW(word);
#endif
  }
  ~Fpu53Scope() {
#if defined(__i386__) || defined(__x86_64__)
    _FPU_SETCW(m_nOldWord);
#endif
  }
  Fpu53Scope(const Fpu53Scope&) = delete;
  Fpu53Scope& operator=(const Fpu53Scope&) = delete;

 private:
#if defined(__i386__) || defined(__x86_64__)
  fpu_control_t m_nOldWord = 0;
#endif
};
