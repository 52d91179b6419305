#pragma once
// The update manager's own texts: every message, status line and caption is
// an id of text group 14000 with a built-in English text, so the program works
// without any text database. A lookup hook, filled once the text database is
// up, supplies the database's text where it has one.

#include <cstdint>

#include "CoreString/String.h"

constexpr int32_t k_nPatcherTextGroup = 14000;
constexpr int32_t k_nVerifyTextGroup = 14500;  // id 2050: "Verifying Resource Database..."

// Looks a text up in the text database: (group, id, default) -> the text, or
// the default when the database has none.
using PatcherTextLookup_t = String (*)(uint32_t nGroup, uint32_t nId, const char* pzDefault);
// Installs the hook (null: built-in texts only). Any thread.
void SetPatcherTextLookup(PatcherTextLookup_t fnLookup);
// The id of a token text, as the text database hashes tokens.
using PatcherTokenHash_t = uint32_t (*)(const char* pzToken);
void SetPatcherTokenHash(PatcherTokenHash_t fnHash);
uint32_t HashPatcherToken(const char* pzToken);

// The built-in text of (group, id): group 14000 by id (the tokens "initFailBody",
// "initFailTitle" and "Unpacking" by their hash), 14500/2050, else "Text not found".
const char* GetLocalizedText(int32_t nGroup, uint32_t nId);
// The database's text with the built-in text as the default.
void GetPatcherText(String& o_cText, int32_t nGroup, uint32_t nId);
void GetPatcherTextByToken(String& o_cText, int32_t nGroup, const char* pzToken);
