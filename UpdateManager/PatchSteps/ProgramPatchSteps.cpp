#include "UpdateManager/PatchSteps/ProgramPatchSteps.h"

ProgramPatchSteps_c& ProgramPatchSteps_c::GetInstance() {
  static ProgramPatchSteps_c s_cSteps;
  return s_cSteps;
}
