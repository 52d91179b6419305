/*
 * Turns a movie's dollar keys into texts. Translate takes the key from the player and hands it to
 * the static TranslateKey, which tells the three key forms apart. A result is set only when that
 * returns true, so other keys keep their own text.
 */
#include "UpdateManager/Interface/PatcherTranslator.h"

#include <string>

#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/ldbface.h"

unsigned PatcherTranslator::GetCaps() const { return Cap_ReceiveHtml | Cap_StripTrailingNewLines; }

bool PatcherTranslator::TranslateKey(const String& cKey, String& o_cText) {
  const std::string& cText = cKey.GetStdString();
  if (cText.size() < 2 || cText[0] != '$') return false;
  if (cText[1] == '$') {
    o_cText = String(cText.substr(1));
    return true;
  }
  const std::string cRest = cText.substr(1);
  // The first colon splits: "$100:Hello" gives category "100" and token "Hello".
  const size_t nColon = cRest.find(':');
  if (nColon == std::string::npos) {
    Ptr_c<RemoteEntry> pEntry = RemoteEntry::FromMarkup(String(cRest), 0);
    // Markup that yields no entry becomes an empty text and still counts as translated.
    o_cText = pEntry ? pEntry->GetText() : String();
    return true;
  }
  const uint32_t nCategory = LDB_n::GetCategoryId(cRest.substr(0, nColon).c_str());
  const std::string cToken = cRest.substr(nColon + 1);
  RemoteEntry cEntry(nCategory, cToken.c_str(), 0);
  o_cText = cEntry.GetText();
  return true;
}

void PatcherTranslator::Translate(TranslateInfo* info) {
  if (info == nullptr || info->GetKey() == nullptr) return;
  String cText;
  if (!TranslateKey(String(info->GetKey()), cText)) return;
  if (info->IsKeyHtml())
    info->SetResultHtml(cText.GetCString());
  else
    info->SetResult(cText.GetCString());
}
