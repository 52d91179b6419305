#pragma once
// The loader's translator: a movie text whose key begins with "$" is a text of
// the text database.
//   "$$word"          the literal "$word"
//   "$category:token" the token's text in that category (a name or a number)
//   "$markup"         localized markup, or a token of the common category
// Other keys are left untranslated. Main thread only.

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreString/String.h"

class PatcherTranslator : public Scaleform::GFx::Translator {
 public:
  // Html text is received and trailing line breaks are stripped (mask 3).
  unsigned GetCaps() const override;
  void Translate(TranslateInfo* info) override;

  // The translation of a UTF-8 key; false for a key that is not translated.
  static bool TranslateKey(const String& cKey, String& o_cText);
};
