#pragma once
// The movie player kit as the binding names it.

#include "Platform/MoviePlayer/Kernel.h"
#include "Platform/MoviePlayer/Movie.h"
#include "Platform/MoviePlayer/Render.h"
#include "Platform/MoviePlayer/State.h"
#include "Platform/MoviePlayer/Value.h"

namespace Scaleform = MoviePlayer_n;
