/*
 * Hands out ids for message names and delivers broadcasts by direct calls on the caller's thread.
 * One process-wide state, guarded by one mutex, holds names and listeners. Names are only
 * appended, never removed, which keeps an id valid for the life of the process.
 */
#include "Platform/Registry/SystemMessages.h"

#include <strings.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace registry_n {

namespace {

constexpr uint32_t k_FirstMessageId = 0xC000;

struct State_s {
  std::mutex m_Mutex;
  std::vector<std::string> m_cNames;  // id = k_FirstMessageId + position
  std::vector<std::pair<int, BroadcastListener_t>> m_cListeners;
  int m_nNextHandle = 1;
};

State_s& GetState() {
  static State_s s_State;
  return s_State;
}

}  // namespace

uint32_t RegisterSystemMessage(const char* name) {
  if (!name || name[0] == '\0') return 0;
  State_s& state = GetState();
  std::lock_guard<std::mutex> lock(state.m_Mutex);
  for (size_t i = 0; i < state.m_cNames.size(); ++i)
    if (strcasecmp(state.m_cNames[i].c_str(), name) == 0) return k_FirstMessageId + static_cast<uint32_t>(i);
  // The third new name, at position 2, gets 0xC002.
  state.m_cNames.push_back(name);
  return k_FirstMessageId + static_cast<uint32_t>(state.m_cNames.size() - 1);
}

int AddBroadcastListener(BroadcastListener_t listener) {
  State_s& state = GetState();
  std::lock_guard<std::mutex> lock(state.m_Mutex);
  // Handles count up from 1, so a removed listener's handle is not reused for a later one.
  const int handle = state.m_nNextHandle++;
  state.m_cListeners.emplace_back(handle, std::move(listener));
  return handle;
}

void RemoveBroadcastListener(int handle) {
  State_s& state = GetState();
  std::lock_guard<std::mutex> lock(state.m_Mutex);
  for (auto it = state.m_cListeners.begin(); it != state.m_cListeners.end(); ++it) {
    if (it->first == handle) {
      state.m_cListeners.erase(it);
      return;
    }
  }
}

bool BroadcastSystemMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == 0) return false;
  std::vector<std::pair<int, BroadcastListener_t>> listeners;
  {
    State_s& state = GetState();
    std::lock_guard<std::mutex> lock(state.m_Mutex);
    // The calls run on this copy: a listener removed during the broadcast may still be called, so
    // whatever it refers to must outlive that.
    listeners = state.m_cListeners;
  }
  for (auto& entry : listeners)
    if (entry.second) entry.second(message, wParam, lParam);
  return true;
}

}  // namespace registry_n
