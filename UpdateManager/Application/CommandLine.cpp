#include "UpdateManager/Application/CommandLine.h"

#include <cstdlib>
#include <cstring>

#include "CoreUtils/SystemUtils.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/Process.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"

const char* const k_CommandLineVariable = "OVTRPATCHERCOMMANDLINE";

namespace {

bool NeedsQuotes(const std::string& a) { return a.empty() || a.find_first_of(" \t\n\v\"") != std::string::npos; }

// UTF-16 units of a UTF-8 text: one per sequence, two for a 4-byte one.
size_t Utf16Length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

}  // namespace

String JoinCommandLine(const std::vector<String>& cArguments) {
  std::string line;
  for (size_t i = 0; i < cArguments.size(); ++i) {
    const std::string& a = cArguments[i].GetStdString();
    if (i > 0) line += ' ';
    if (!NeedsQuotes(a)) {
      line += a;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');  // before the closing quote
    line += '"';
  }
  return String(line);
}

namespace {

// The pass-through options in the order they are compared.
const char* const k_PassThrough[] = {"username",     "password", "charslot", "charname",
                                     "openautomate", "loginkey", "statindex"};

void AppendPair(const std::string& cSwitch, const std::string& cValue) {
  g_LoginArguments += " ";
  g_LoginArguments += cSwitch.c_str();
  g_LoginArguments += " ";
  g_LoginArguments += cValue.c_str();
  g_LoginArgumentList.push_back(String(cSwitch));
  g_LoginArgumentList.push_back(String(cValue));
}

}  // namespace

void ParseCommandLine(const std::vector<String>& cArguments) {
  // The login values in it are for a restarted update manager only.
  vkKernel_n::KeepEnvironmentFromChildren(k_CommandLineVariable);
  String cLine;
  const char* pzStored = vkKernel_n::GetEnvironmentValue(k_CommandLineVariable);
  if (pzStored != nullptr && *pzStored != '\0' && Utf16Length(pzStored) < k_nMaxStoredCommandLine) {
    cLine = String(pzStored);
  } else {
    cLine = JoinCommandLine(cArguments);
    if (!cLine.IsEmpty()) vkKernel_n::SetEnvironmentValue(k_CommandLineVariable, cLine.GetCString());
  }
  const std::vector<std::string> cArgs = SplitCommandLine(cLine.GetStdString());
  if (!cArgs.empty()) g_ExePath = String(cArgs[0]);
  for (size_t i = 0; i < cArgs.size(); ++i) {
    const std::string& a = cArgs[i];
    if (!a.empty() && (a[0] == '-' || a[0] == '/')) {
      const std::string name = a.substr(1);
      if (name == "mce") {
        g_StartMediaCenter = true;
      } else if (name == "skippatcherpatcher") {
        g_SkipSelfUpdate = true;
      } else if (name == "dontstartpatcherpatcher") {
        g_DontStartNewPatcher = true;
      } else if (name == "normal") {
        g_NormalScan = true;
      } else if (name == "dx9") {
        g_DirectXChoice = e_DirectX9;
      } else if (name == "dx11") {
        g_DirectXChoice = e_DirectX11;
      } else if (i + 1 < cArgs.size()) {
        for (const char* pzOption : k_PassThrough) {
          if (name != pzOption) continue;
          AppendPair(a, cArgs[i + 1]);
          if (strcmp(pzOption, "loginkey") == 0 || strcmp(pzOption, "statindex") == 0) g_LoginKeyGiven = true;
          ++i;
          break;
        }
      }
      continue;
    }
    if (i == 0) continue;  // the program path
    AppendPair(g_LoginKeyGiven ? "-statindex" : "-loginkey", a);
    g_LoginKeyGiven = true;
  }
  g_LoginMode = !g_LoginArguments.IsEmpty();
}

void HideSecretArguments(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    const char* pzArg = argv[i];
    if ((pzArg[0] != '-' && pzArg[0] != '/') || strcmp(pzArg + 1, "password") != 0) continue;
    ++i;
    memset(argv[i], '*', strlen(argv[i]));
  }
}
