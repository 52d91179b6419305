#pragma once
// Preference files: XML files of named values that fill the registry of
// distributed values and are written back from it.
//
//   <?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
//   <Root>
//       <Value name="x" value="5" min="0" max="10" />     values in Variant's typed text
//       <Archive name="bundles"> ...message fields... </Archive>
//   </Root>
//
// A defaults file defines settings (value and default, range, presets in a
// "PresetList" child, category); a user file only sets the values of settings
// the defaults defined, through SetDValue (clamped, observers told). Element and
// attribute names are compared exactly.

#include <set>

#include "CoreString/String.h"
#include "CoreUtils/DistributedValue.h"

namespace DistributedValueFile {

// Reads the file's settings into the registry: a defaults file through the shared
// container cache, a user file afresh. `pNames`, when given, restricts the names
// read. False when the file cannot be loaded (nothing changes then).
bool LoadFromFile(const String& cPath, DValueCategory_e eCategory, bool bDefaults,
                  const std::set<String>* pNames = nullptr);
// Writes the name and current value of every persistent setting of the category,
// in name order. The old file is replaced only by a complete new one; false when
// the file could not be written.
bool SaveToFile(const String& cPath, DValueCategory_e eCategory);

}  // namespace DistributedValueFile
