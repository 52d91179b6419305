#pragma once
// Log lines whose text is built with boost.format from up to three arguments of
// any type that streams (C texts, numbers, String). printf-style directives
// ("%6d", "%8.2f", "%08x") are honoured. The text is printed with dbPrint and
// the format "%s", so argument text is never read as a format. A bad format or
// a wrong argument count never throws: the directives it could not fill stay
// empty. The text is built only when dbShouldPrint lets the level through.

#include <boost/format.hpp>
#include <string>

#include "CoreDebug/DebugPrint.h"

namespace logformat_n {
template <class... Args>
std::string Format(const char* format, const Args&... args) {
  boost::format f;
  f.exceptions(boost::io::no_error_bits);
  f.parse(format ? format : "");
  (void)(f % ... % args);
  return f.str();
}

template <class... Args>
void Print(int32_t level, const char* category, const char* format, const Args&... args) {
  if (!dbShouldPrint(level, category)) return;
  dbPrint(level, category, "%s", Format(format, args...).c_str());
}
}  // namespace logformat_n

inline void LogFormat0(int32_t level, const char* category, const char* format) {
  logformat_n::Print(level, category, format);
}
template <class A1>
void LogFormat1(int32_t level, const char* category, const char* format, const A1& a1) {
  logformat_n::Print(level, category, format, a1);
}
template <class A1, class A2>
void LogFormat2(int32_t level, const char* category, const char* format, const A1& a1, const A2& a2) {
  logformat_n::Print(level, category, format, a1, a2);
}
template <class A1, class A2, class A3>
void LogFormat3(int32_t level, const char* category, const char* format, const A1& a1, const A2& a2, const A3& a3) {
  logformat_n::Print(level, category, format, a1, a2, a3);
}
