#pragma once
// Player-internal: the script classes every movie defines and the functions of
// a framework movie's root.

#include "Platform/MoviePlayer/Movie.h"

namespace MoviePlayer_n {
namespace GFx {

// Script number of a value: Numbers, integers and Booleans as such, strings
// parsed (NaN when they are no number), everything else 0.
double ToNumber(const Value& v);

// _global.Object (Object.prototype.isPrototypeOf), flash.geom.Point,
// flash.geom.Rectangle, com.GameInterface.MathLib.Vector3, com.Utils.ID32,
// com.Utils.Archive and com.Utils.Signal (Connect, Disconnect, Emit).
void InstallBuiltins(Movie* movie);
// LoadFlash(url, name, ...), UnloadFlash(name) and CustomHitTest(point) on the root.
void InstallFramework(Movie* movie);
// A script function over a plain C++ function.
void DefineFunction(Movie* movie, Value& target, const char* name, void (*fn)(const FunctionHandler::Params&));

}  // namespace GFx
}  // namespace MoviePlayer_n
