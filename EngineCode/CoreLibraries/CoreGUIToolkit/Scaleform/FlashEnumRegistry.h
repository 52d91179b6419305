#pragma once
// The named integer tables of the interface, published to the framework movie's
// scripts as `_global.Enums.<table>.<name>` (numbers).
//
// Tables and names are ordered by byte-wise comparison. The tables are filled
// once, by the constructor, and never shrink; an entry added later replaces an
// earlier value of the same pair. Nothing is published while there is no
// framework movie: the clip manager publishes everything with PublishAllEnums
// when one has loaded, and AddEnum publishes a new entry at once into the
// movie it is given. Main thread only.

#include <cstdint>
#include <map>

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreString/String.h"

class FlashEnumRegistry {
 public:
  using Table_t = std::map<String, int32_t>;
  using Tables_t = std::map<String, Table_t>;

  // Holds the interface's tables (the twenty registrations), published nowhere.
  FlashEnumRegistry();

  // Stores `value` under the text after the last ':' of `qualifiedName`
  // ("Visual_n::e_Ground" is stored as e_Ground), then publishes it into
  // `pFramework` (null: stored only).
  void AddEnum(Scaleform::GFx::Movie* pFramework, const String& table, const String& qualifiedName, int32_t value);
  // Writes one value into the movie, making `_global.Enums` and the table's
  // object where they are missing and reusing them where they exist. Nothing
  // without a movie.
  static void PublishEnum(Scaleform::GFx::Movie* pFramework, const String& table, const String& name, int32_t value);
  // PublishEnum of every stored pair, tables and names in map order.
  void PublishAllEnums(Scaleform::GFx::Movie* pFramework) const;

  const Tables_t& GetEnums() const { return m_cEnums; }

 private:
  Tables_t m_cEnums;
};
