#include "UpdateManager/Application/CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CoreUtils/SystemUtils.h"
#include "Platform/DebugHelp/MiniDump.h"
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

namespace {

constexpr const char* k_HiddenMark = "*";
constexpr size_t k_nMinPlainSecret = 4;

bool IsPasswordSwitch(const char* pzArg) {
  return (pzArg[0] == '-' || pzArg[0] == '/') && strcmp(pzArg + 1, "password") == 0;
}

// Which arguments are password values: each one after a "-password" or "/password"
// that is not itself a value. Empty values hide nothing.
std::vector<bool> PasswordValues(int argc, char** argv) {
  std::vector<bool> values(static_cast<size_t>(argc), false);
  for (int i = 1; i + 1 < argc; ++i) {
    if (!IsPasswordSwitch(argv[i])) continue;
    ++i;
    values[static_cast<size_t>(i)] = argv[i][0] != '\0';
  }
  return values;
}

// The arguments as the kernel laid them out: each string right after the one before.
bool IsContiguous(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] != argv[i - 1] + strlen(argv[i - 1]) + 1) return false;
  return true;
}

// Each password value alone: the mark and NUL bytes in its place.
void MarkEachValue(int argc, char** argv, const std::vector<bool>& hidden) {
  for (int i = 1; i < argc; ++i) {
    if (!hidden[static_cast<size_t>(i)]) continue;
    memset(argv[i], 0, strlen(argv[i]));
    argv[i][0] = *k_HiddenMark;
  }
}

}  // namespace

void AddLoginSecretsToMiniDump(const std::vector<String>& cArguments) {
  const auto add = [](const String& value, bool always) {
    // A short value that is no password would blank too much of a stack.
    const size_t length = value.GetStdString().size();
    if (always || length >= k_nMinPlainSecret) vkDebugHelp_n::AddMiniDumpSecret(value.GetCString(), length);
  };
  for (size_t n = 1; n < cArguments.size(); ++n)
    add(cArguments[n], IsPasswordSwitch(cArguments[n - 1].GetCString()) && n > 1);
  // The stored command line's values, which the run uses.
  for (size_t n = 1; n < g_LoginArgumentList.size(); n += 2)
    add(g_LoginArgumentList[n], IsPasswordSwitch(g_LoginArgumentList[n - 1].GetCString()));
}

void HideSecretArguments(int argc, char** argv) {
  const std::vector<bool> hidden = PasswordValues(argc, argv);
  if (std::find(hidden.begin(), hidden.end(), true) == hidden.end()) return;
  // The kernel shows the whole argument area, so NUL bytes in a value's place would
  // still count its characters. With the area's last byte not NUL it shows the text up
  // to the first NUL instead: the arguments joined by blanks, each password value the
  // mark right after its switch ("-password*"), which always leaves room for the NUL.
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (hidden[static_cast<size_t>(i)]) {
      line += k_HiddenMark;
      continue;
    }
    if (i > 0) line += ' ';
    line += argv[i];
  }
  const size_t size = static_cast<size_t>(argv[argc - 1] + strlen(argv[argc - 1]) + 1 - argv[0]);
  if (!IsContiguous(argc, argv) || line.size() + 2 > size) {
    MarkEachValue(argc, argv, hidden);
    return;
  }
  char* area = argv[0];
  memset(area, 0, size);
  memcpy(area, line.data(), line.size());
  area[size - 1] = ' ';
}
