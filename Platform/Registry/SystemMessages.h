#pragma once
// Named system messages, in place of registered window messages and their
// broadcasts. Delivery stays inside the process: a broadcast reaches every
// listener added here, in the order they were added.

#include <cstdint>
#include <functional>

namespace registry_n {

// The id of a message name: the same id for the same name (letter case ignored),
// from 0xC000 up in order of first registration; 0 for an empty name.
uint32_t RegisterSystemMessage(const char* name);

using BroadcastListener_t = std::function<void(uint32_t message, uintptr_t wParam, intptr_t lParam)>;
// A handle for RemoveBroadcastListener.
int AddBroadcastListener(BroadcastListener_t listener);
void RemoveBroadcastListener(int handle);
// Hands the message to every listener, outside the listeners' lock (a listener may
// add or remove listeners); false for message id 0.
bool BroadcastSystemMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace registry_n
