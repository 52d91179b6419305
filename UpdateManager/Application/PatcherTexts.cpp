/*
 * Resolves a group and id, or a token, to a text for the interface. A token is first hashed into
 * an id, and from there both kinds take the same path: the built-in tables give a default, and the
 * lookup hook, if installed, gets the last word with that default in hand. The two hooks are the
 * only mutable state, and each works without the other.
 */
#include "UpdateManager/Application/PatcherTexts.h"

#include <atomic>

#include "CoreIO/Codec/ElfHash.h"

namespace {

std::atomic<PatcherTextLookup_t> g_fnLookup{nullptr};
// Must produce the same ids as the database behind g_fnLookup, otherwise token texts miss there
// and come back as the default.
std::atomic<PatcherTokenHash_t> g_fnTokenHash{nullptr};

struct BuiltInText_s {
  uint32_t m_nId;
  const char* m_pzText;
};

// Ids 1 to 12 carry the PatchStatus_e lines and 100 to 117 the PatchFatal_e errors, so a number
// changed here must change in PatchRunIds.h too. The search takes the first match, so a duplicate
// id further down would never show.
const BuiltInText_s k_Texts[] = {
    {1, "Client is now up-to-date."},
    {2, "Downloading full resource database hashes..."},
    {3, "Downloading RDB hash updates..."},
    {4, "Downloading patch information..."},
    {5, "Downloading the latest patcher..."},
    {6, "Importing existing RDB hashes..."},
    {7, "Patching local files..."},
    {8, "Patching resource database..."},
    {9, "Processing resource database hashes..."},
    {10, "Scanning local files..."},
    {11, "Starting"},
    {12, "Importing prepatches..."},
    {100, "Fatal Error: Could not connect to patch server."},
    {101, "Fatal Error: Downloaded file hashes have an invalid file header."},
    {102, "Fatal Error: Failed to download file hashes from the server."},
    {103, "Fatal Error: Failed to download hash updates from the server."},
    {104, "Fatal Error: Failed to download the latest patcher."},
    {105, "Fatal Error: Failed to download patch information file."},
    {106, "Fatal Error: Failed to download updated LocalConfig.xml."},
    {107, "Fatal Error: Failed to update resource database indices."},
    {108, "Fatal Error: Failed to import resource database hashes correctly."},
    {109, "Fatal Error: Failed to merge resource database hash updates."},
    {110, "Fatal Error: 'RDBhash' key in patch information has an invalid size."},
    {111, "Fatal Error: Resource database hash file not found on server."},
    {112, "Fatal Error: Unable to find 'RDBHash' key in patch information file."},
    {113, "Fatal Error: Unable to locate 'Roothash' key in patch information."},
    {114, "Fatal Error: Unsupported file hash format."},
    {115, "Fatal Error: Failed to download resource database hash file from the server."},
    {116, "Fatal Error: Not all resources were downloaded correctly. Please restart the Update Manager."},
    {117, "Fatal Error: Out of disk space."},
    {118, "Fatal Error: Bundle groups file not found on server."},
    {119, "Fatal Error: Failed to download bundle groups file from the server."},
    {120, "Fatal Error: Failed to load bundle groups file correctly."},
    {150, "Unable to locate LocalConfig.xml in the client's installation folder."},
    {151,
     "Another game program instance has been detected running.\n\nThis game only supports a single session on a "
     "machine at any given time."},
    {152,
     "The patcher requires a 32-bit display depth.\n\nPlease change your display settings and try again.\n(This "
     "should really ask whether the user wants to have their settings changed automatically.)"},
    {153, "Client Crash Detected"},
    {154,
     "It is highly recommended you check your resource database for errors.\n\nWould you like to run the "
     "verification procedure now?"},
    {155,
     "This game install is already running.\n\nThis game only supports running multiple sessions from different "
     "installation folders."},
    {156,
     "The patcher does not support running under a remote desktop connection.\n\nThe game will continue to be "
     "updated in the background, and you will be able to view the status when you return to your PC."},
    {200, "Downloaded %s of %s"},
    {201, "(%s/s)"},
    {300, "Play"},
    {301, "Cancel"},
    {302, "Account"},
    {303, "Support"},
    {304, "Settings"},
    {305, "I Accept"},
    {306, "Not accepted"},
    {400, "Stelvar"},
    {401, "Remote Session Detected..."},
    {500, "Downloading latest patch notes..."},
    {501, "Unable to download patch notes."},
};

// Texts of group 14000 addressed by a token's hash.
struct TokenText_s {
  const char* m_pzToken;
  const char* m_pzText;
};
// Tokens are stored by name because their ids depend on the installed hash and cannot be fixed in
// the table.
const TokenText_s k_TokenTexts[] = {
    {"initFailBody", "Failed to initialize GUI"},
    {"initFailTitle", "Initialization Error"},
    {"Unpacking", "Unpacking..."},
};

const char* const k_NotFound = "Text not found";

}  // namespace

void SetPatcherTextLookup(PatcherTextLookup_t fnLookup) { g_fnLookup.store(fnLookup); }
void SetPatcherTokenHash(PatcherTokenHash_t fnHash) { g_fnTokenHash.store(fnHash); }

uint32_t HashPatcherToken(const char* pzToken) {
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // the hook in between.
  PatcherTokenHash_t fnHash = g_fnTokenHash.load();
  if (fnHash != nullptr) return fnHash(pzToken);
  // Null hashes like the empty string here, while an installed hook receives the null pointer
  // itself.
  return ElfHashString(pzToken != nullptr ? pzToken : "");
}

// The result points at a string literal, so it is never null, stays valid for the whole run and
// must not be freed.
const char* GetLocalizedText(int32_t nGroup, uint32_t nId) {
  if (nGroup == k_nVerifyTextGroup) return nId == 2050 ? "Verifying Resource Database..." : k_NotFound;
  if (nGroup != k_nPatcherTextGroup) return k_NotFound;
  for (const BuiltInText_s& t : k_Texts)
    if (t.m_nId == nId) return t.m_pzText;
  // Hashed anew on each lookup, so a hook installed later takes effect at once; an id obtained
  // before the switch may then no longer match. Numeric ids are searched first and win if a
  // token's hash equals one of them.
  for (const TokenText_s& t : k_TokenTexts)
    if (HashPatcherToken(t.m_pzToken) == nId) return t.m_pzText;
  return k_NotFound;
}

void GetPatcherText(String& o_cText, int32_t nGroup, uint32_t nId) {
  const char* pzDefault = GetLocalizedText(nGroup, nId);
  PatcherTextLookup_t fnLookup = g_fnLookup.load();
  // The hook is asked even when the default is "Text not found", so the database can supply ids
  // that have no built-in text.
  o_cText = fnLookup != nullptr ? fnLookup(static_cast<uint32_t>(nGroup), nId, pzDefault) : String(pzDefault);
}

void GetPatcherTextByToken(String& o_cText, int32_t nGroup, const char* pzToken) {
  // For "initFailBody" the hash made here is matched again in GetLocalizedText, which hashes its
  // own token names through the same function.
  GetPatcherText(o_cText, nGroup, HashPatcherToken(pzToken));
}
