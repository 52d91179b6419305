#pragma once
// "com.Utils.Format": text formatting for the interface movie with
// boost.format directives (printf-style "%5.2f", positional "%1%", "%%").
//
// A Format object holds one format and binds values to it one by one; its text
// can be taken at any time, and the next value after that starts again from
// argument 1. Formatting never fails: a directive without a value gives empty
// text, surplus values are ignored and an ill-formed format is formatted as far
// as it goes. Every value is streamed, so a directive's conversion letter only
// chooses stream flags; numbers from scripts are doubles. Widths, precisions and
// argument numbers in directives are capped at 1024, so no format text makes
// the formatter allocate without bound. Texts are formatted in the classic
// locale. Main thread only.

#include <boost/format.hpp>

#include "CoreGUIToolkit/Scaleform/ActionScriptObject.h"
#include "CoreGUIToolkit/Scaleform/SFFunctionObject.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/SignalBase.h"
#include "CoreString/String.h"

namespace asc {

class ASFormat : public ActionScriptObject<PtrTarget_c>, public SignalTarget {
 public:
  // Made only by the script constructor.
  explicit ASFormat(const String& format);
  ~ASFormat() override;

  // Declares the class and its functions and registers it.
  static void RegisterClass();

  // Binds the value as the next argument.
  void AddData(const Scaleform::GFx::Value& value);
  // The format applied to the values bound so far; marks the text as taken.
  String GetString();

  // Without values the format unchanged ("%%" stays two characters); otherwise
  // the format with every value bound in order.
  static String Printf(const String& format, const SFVarArgs& values);
  // The integer with the user's locale separators.
  static String FormatNumeric(int value);

  // A format parsed from `text` with errors off and directive numbers capped.
  static boost::format MakeFormat(const String& text);
  // Binds one script value: undefined and null as their names, a boolean as a
  // bool, a number as a double, a string as its text, anything else as the
  // player's text of it.
  static void FeedValue(boost::format& format, const Scaleform::GFx::Value& value);

  // Largest width, precision or argument number a directive keeps.
  static constexpr int k_nMaxDirectiveNumber = 1024;

 private:
  boost::format m_Format;
};

}  // namespace asc
