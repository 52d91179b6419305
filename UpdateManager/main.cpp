// The update manager program: process defaults first, then the entry function
// on the engine's services. SIGTERM (the session's end) and SIGINT close the
// window as the player would, so the index is saved and the lock released.

#include <vector>

#include "CoreString/String.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/Application/Stelvar.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/Preferences/ConfigUtilities.h"
#include "UpdateManager/Preferences/Preferences.h"

namespace {

// The engine's services with the program's preference files and configuration utilities.
class ProgramServices_c : public UpdateManagerServices_c {
 public:
  void LogLocalConfig() override { ::LogLocalConfig(); }
  void LoadPreferences() override { ::LoadPreferences(); }
  String GetFileHash(const String& cPath) override { return ::GetFileHash(cPath); }
  void SavePreferences() override { ::SavePreferences(); }
};

}  // namespace

int main(int argc, char** argv) {
  InitProcessDefaults();
  std::vector<String> cArguments;
  for (int i = 0; i < argc; ++i) cArguments.push_back(String(argv[i]));
  vkWindow_n::MessagePump_c::GetInstance().InstallTerminationSignals();
  ProgramServices_c cServices;
  const int nExitCode = UpdateManagerMain(cServices, cArguments);
  vkWindow_n::MessagePump_c::GetInstance().RemoveTerminationSignals();
  return nExitCode;
}
