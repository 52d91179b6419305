#pragma once
// Where String::FormatLocaleNumber gets the user's number format from. The
// default reader takes the user's LC_NUMERIC settings (from the environment)
// through a locale object of its own; the process-wide locale is never changed.
// Tests install a reader of their own.

#include <string>

struct LocaleNumberFormat_t {
  std::string m_DecimalSeparator;
  std::string m_ThousandSeparator;
  // Group sizes in the Windows text form: "3;0" (threes), "3;2;0" (3, then twos), "0" (none).
  std::string m_Grouping;
  // Negative-number order as text: "0" (1), "1" -1, "2" - 1, "3" 1-, "4" 1 -.
  std::string m_NegativeOrder;
};

// Fills `out`; false when the format cannot be read (the caller then prints plain digits).
using LocaleNumberFormatReader_t = bool (*)(LocaleNumberFormat_t& out);

// Installs a reader (null restores the default); returns the previous one.
LocaleNumberFormatReader_t SetLocaleNumberFormatReader(LocaleNumberFormatReader_t reader);

// The default reader.
bool ReadUserLocaleNumberFormat(LocaleNumberFormat_t& out);
