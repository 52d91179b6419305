/*
 * Turns a task's flags into extra request headers, first as strings and then as a curl list that
 * the task owns until its destructor, each built once and reused even if the flags later switch
 * from one header set to the other.
 */
#include "CoreResourceManager/HTTPManager/HTTPTask.h"

#include <curl/curl.h>

HTTPTask_s::~HTTPTask_s() {
  if (m_pHeaderList) curl_slist_free_all(m_pHeaderList);
}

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

curl_slist* HTTPTask_s::GetRequestHeaderList() {
  const std::vector<std::string>* headers = GetRequestHeaders();
  if (!headers) return nullptr;
  if (!m_pHeaderList) {
    for (const std::string& header : *headers) {
      curl_slist* list = curl_slist_append(m_pHeaderList, header.c_str());
      // A failed append leaves the old list alive, so it is freed here and a later call starts
      // afresh.
      if (!list) {
        curl_slist_free_all(m_pHeaderList);
        m_pHeaderList = nullptr;
        return nullptr;
      }
      m_pHeaderList = list;
    }
  }
  return m_pHeaderList;
}
