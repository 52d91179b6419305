#pragma once
// The patch-content generator: a scenario file becomes the tree a patch server
// publishes, the skeleton of a fresh client install and the expected end state.
//
// Everything is built in memory first; files are written only once the whole
// scenario was read and built, into a temporary sibling of the output folder
// that is renamed into place. A bad scenario therefore writes nothing.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace contentgen {

struct ClientFile_s {
  std::string m_sPath;  // '/'-separated, relative to the install folder
  std::string m_Bytes;
};

enum class Compression_e { None, Zlib, Lzma };

struct Resource_s {
  uint32_t m_nType = 0;
  uint32_t m_nInstance = 0;
  std::string m_sLanguage;  // empty, or two letters
  Compression_e m_eCompression = Compression_e::None;
  std::string m_Bytes;   // the resource as stored in the database
  bool m_bPatch = true;  // installed copies: a binary patch to the new version is published
  bool m_bWhole = true;  // the index's flag 0x01: the run downloads it whole (else it is left to loading on demand)
};

struct Bundle_s {
  std::string m_sName;
  bool m_bMandatory = false;
  std::vector<std::pair<uint32_t, uint32_t>> m_Members;
};

// A resource pack: resources of one type published together, and only there.
struct Pack_s {
  Compression_e m_eCompression = Compression_e::None;
  std::vector<std::pair<uint32_t, uint32_t>> m_Members;
};

// A prepatch file of the install: the new bytes of its members, or binary
// patches from their installed copies.
struct Prepatch_s {
  std::string m_sName;  // prepatches/<name>.prepatch
  uint32_t m_nExpiry = 0;
  bool m_bPatches = false;
  std::vector<std::pair<uint32_t, uint32_t>> m_Members;
};

struct BundleGroup_s {
  std::string m_sName;
  bool m_bDefault = false;
  std::vector<std::string> m_Bundles;
};

struct Banner_s {
  std::string m_sImage;  // a plain file name
  std::string m_sTarget;
  std::string m_sDisplayTime;
  std::string m_Bytes;
};

// A language of the install's text database: its record "Data/text/<code>.tdbl"
// and one category file "Data/text/<code>/00000100.tdbc".
struct TextLanguage_s {
  std::string m_sCode;
  std::string m_sDisplayName;
};

enum class SetupHash_e { None, Good, Bad };

struct Scenario_s {
  std::string m_sPatchVersion;
  std::string m_sFolder;                           // HttpPatchFolder: the control folder's name
  std::string m_sUniverseAddr = "127.0.0.1:5000";  // must not be empty for the server configuration
  uint32_t m_nIndexVersion = 7;
  std::vector<std::pair<std::string, std::string>> m_Knobs;  // Universe/Client/<key> of the ".local" file
  std::vector<ClientFile_s> m_ClientFiles;
  std::vector<Resource_s> m_Resources;
  std::vector<Bundle_s> m_Bundles;

  // An upgrade: the installed older version.
  std::string m_sPreviousVersion;  // empty: a fresh install
  bool m_bIndexByDiff = true;      // publish the index difference (else only the whole index)
  std::vector<ClientFile_s> m_OldClientFiles;
  std::vector<Resource_s> m_OldResources;

  std::vector<Pack_s> m_Packs;
  std::vector<Prepatch_s> m_Prepatches;
  std::vector<BundleGroup_s> m_BundleGroups;
  std::string m_sLanguage;  // the player's language preference; empty: none written (the run takes "en")
  std::vector<TextLanguage_s> m_TextLanguages;  // the installed text database; empty: none

  std::vector<Banner_s> m_Banners;
  std::string m_sEula, m_sPatchNotes;  // the pages; empty: not published
  bool m_bHasEula = false, m_bHasPatchNotes = false;

  // A self-update: the installed update manager is at `m_sSetupFromVersion`.
  std::string m_sSetupFromVersion;  // empty: no self-update
  SetupHash_e m_eSetupHash = SetupHash_e::Good;
  std::string m_Setup;  // "PatcherSetup.exe"
};

// Reads a scenario (see the README of this tool). `${NAME}` in a line is replaced
// by `defines[NAME]` first; "file" sources are read relative to `baseFolder`.
// On failure `o_sError` names the line and the reason.
bool ParseScenario(const std::string& text, const std::map<std::string, std::string>& defines,
                   const std::string& baseFolder, Scenario_s& o_Scenario, std::string& o_sError);

// Relative path ('/'-separated) to file bytes.
using FileSet_t = std::map<std::string, std::string>;

struct Content_s {
  FileSet_t m_Server;       // the tree the web server serves from its root
  FileSet_t m_Client;       // the fresh install
  std::string m_Expected;   // the expected end state, one fact a line
  std::string m_sRootHash;  // MD5 of the client-file list
  std::string m_sRDBHash;   // MD5 of the hash index
};

// `baseURL` is the patch server as the client reaches it ("http://127.0.0.1:8080/").
bool BuildContent(const Scenario_s& scenario, const std::string& baseURL, Content_s& o_Content, std::string& o_sError);

// Writes "server/", "client/" and "expected.txt" below `outFolder`, which must not
// exist yet. Nothing is left behind on failure.
bool WriteContent(const Content_s& content, const std::string& outFolder, std::string& o_sError);

// The whole run: read the scenario file, build, write. Nothing is written unless
// every step before the writing succeeded.
bool Generate(const std::string& scenarioPath, const std::string& outFolder, const std::string& baseURL,
              const std::map<std::string, std::string>& defines, Content_s& o_Content, std::string& o_sError);

}  // namespace contentgen
