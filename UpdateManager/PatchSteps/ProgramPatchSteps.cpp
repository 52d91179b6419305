#include "UpdateManager/PatchSteps/ProgramPatchSteps.h"

#include "UpdateManager/Preferences/Preferences.h"

ProgramPatchSteps_c& ProgramPatchSteps_c::GetInstance() {
  static ProgramPatchSteps_c s_cSteps;
  return s_cSteps;
}

void ProgramPatchSteps_c::SavePreferences() { ::SavePreferences(); }
