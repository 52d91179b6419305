#include "CoreResourceManager/HTTPManager/HTTPTask.h"

const std::vector<std::string>* HTTPTask_s::GetRequestHeaders() {
  const uint32_t flags = GetTaskFlags();
  if (flags & HTTPTASKFLAG_NoCache) {
    if (!m_bRequestHeadersBuilt) m_RequestHeaders = {"Cache-Control: no-cache", "Pragma: no-cache"};
  } else if (flags & HTTPTASKFLAG_TestHeader) {
    if (!m_bRequestHeadersBuilt) m_RequestHeaders = {"X-VARNEK-TEST: 1"};
  } else {
    return nullptr;
  }
  m_bRequestHeadersBuilt = true;
  return &m_RequestHeaders;
}
