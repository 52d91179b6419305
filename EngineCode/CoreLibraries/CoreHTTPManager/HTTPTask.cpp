/*
 * Holds a download's body from its first chunk to its delivery, and builds its extra request
 * headers. A streamed body goes into a twin of the target file: chunks are appended, pending
 * writes finished, the twin decompressed or hashed if needed, then committed and mapped for the
 * notifier. Otherwise the bytes stay in the task's own buffer. A failed write stays marked until
 * the body is reset, which has to come before another attempt.
 */
#include "CoreHTTPManager/HTTPTask.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/FileLayer.h"
#include "Platform/Kernel/FileMapping.h"

HTTPTask_s::~HTTPTask_s() {
  // The view goes first, while the buffer still points into it. Abandoning then removes an
  // uncommitted twin; after a commit there is no open twin, so the target stays.
  EndBodyView();
  AbandonBodyFile();
  if (m_pHeaderList) curl_slist_free_all(m_pHeaderList);
  if (m_bBesideRun && m_pManager) m_pManager->BesideRunTaskEnded();
}

bool HTTPTask_s::StreamsBody() const {
  if (m_TargetFile.IsEmpty() || HasTaskFlags(HTTPTASKFLAG_MemoryOnly) || m_bStreamRefused) return false;
  // A body to decompress goes to disk when nothing bounds its size but the cap.
  return !HasTaskFlags(HTTPTASKFLAG_Decompress) || m_nRequestedSize == 0;
}

bool HTTPTask_s::DecompressStreamedBody(uint64_t limit) {
  if (!m_pBodyFile || !FinishBodyWrites()) return false;
  uint64_t headSize = 0;
  const uint8_t* head = GetBodyHead(headSize);
  IOBuffer tag;
  tag.Write(head, static_cast<uint32_t>(std::min<uint64_t>(headSize, 8)));
  tag.Seek(0, 0);
  if (!IOCompression::IsCompressed(tag)) return true;               // untagged bytes stay as they are
  if (!IOCompression::IsDigestOverDecompressed(tag)) return false;  // no codec reads a file
  // The output is a second save of the target; it takes the compressed twin's place.
  auto output = std::make_unique<IOFile>();
  if (!output->Open(m_TargetFile.GetCString(),
                    IOFILEFLAG_Secure | IOFILEFLAG_Absolute | IOFILEFLAG_Truncate | IOFILEFLAG_Write)) {
    AbandonBodyFile();
    return false;
  }
  const bool ok = IOCompression::DecompressFile(*m_pBodyFile, m_nStreamedSize, *output, limit) && !output->HasFailed();
  AbandonBodyFile();
  if (!ok) {
    output->SetFailed(true);  // Close removes the twin
    output->Close();
    return false;
  }
  m_nStreamedSize = output->GetSize();
  m_pBodyFile = std::move(output);  // written here: the writer has no part in it
  return true;
}

bool HTTPTask_s::DigestStreamedBody(MD5Digest_t& out, uint64_t limit) {
  if (!m_pBodyFile || !FinishBodyWrites()) return false;
  return IOCompression::DigestDecompressedFile(*m_pBodyFile, m_nStreamedSize, out, limit);
}

const uint8_t* HTTPTask_s::GetBodyHead(uint64_t& size) {
  if (IsBodyStreamed()) {
    size = m_Head.size();
    return reinterpret_cast<const uint8_t*>(m_Head.data());
  }
  // A body in memory is returned whole, so the size may exceed k_nBodyHeadSize.
  size = GetSize();
  return GetData();
}

bool HTTPTask_s::AppendBody(const void* data, uint32_t size, bool final) {
  // A twin is opened only while the buffer is empty, so a body is not split between memory and
  // file.
  if (final && !m_pBodyFile && GetSize() == 0 && StreamsBody()) {
    // The same save WriteFile makes, opened at the first byte: the target changes
    // only when the twin is committed.
    auto file = std::make_unique<IOFile>();
    // Readable too: a body to decompress is read back from it.
    if (file->Open(m_TargetFile.GetCString(), IOFILEFLAG_Secure | IOFILEFLAG_Absolute | IOFILEFLAG_Truncate |
                                                  IOFILEFLAG_Write | IOFILEFLAG_Read)) {
      m_pBodyFile = std::move(file);
      m_Stream.m_pFile = m_pBodyFile.get();
      m_Stream.m_bFailed = false;
    } else {
      m_bStreamRefused = true;  // delivery meets the obstacle again, with its recovery
    }
  }
  if (!m_pBodyFile) return Write(data, size) == size;
  // With 1000 bytes in m_Head, a chunk of 500 adds 24 to it, while all 500 go to the twin.
  const size_t head = std::min<size_t>(size, k_nBodyHeadSize - m_Head.size());
  m_Head.append(static_cast<const char*>(data), head);
  // With a writer, success here means only that the chunk was accepted; an error on its thread may
  // surface only in FinishBodyWrites.
  const bool written =
      m_pBodyWriter ? m_pBodyWriter->Append(m_Stream, data, size) : m_pBodyFile->Write(data, size) == size;
  if (!written) {
    m_bBodyWriteFailed = true;
    AbandonBodyFile();
    return false;
  }
  m_nStreamedSize += size;
  return true;
}

void HTTPTask_s::FlushBody() {
  if (m_pBodyFile && m_pBodyWriter) m_pBodyWriter->Flush(m_Stream);
}

bool HTTPTask_s::FinishBodyWrites() {
  // Without a twin or a writer nothing is pending, so the answer is the mark of an earlier
  // failure.
  if (!m_pBodyFile || !m_pBodyWriter) return !m_bBodyWriteFailed;
  if (m_pBodyWriter->Drain(m_Stream, false)) return true;
  m_bBodyWriteFailed = true;
  AbandonBodyFile();
  return false;
}

bool HTTPTask_s::CommitBody() {
  if (!m_pBodyFile || !FinishBodyWrites()) return false;
  const bool ok = m_pBodyFile->Close();
  m_pBodyFile.reset();
  m_bCommitted = ok;
  return ok;
}

void HTTPTask_s::AbandonBodyFile() {
  if (!m_pBodyFile) return;
  // The writer lets go of the twin before it is removed.
  if (m_pBodyWriter) m_pBodyWriter->Drain(m_Stream, true);
  // The stream must not keep a pointer to the file destroyed below.
  m_Stream.m_pFile = nullptr;
  m_pBodyFile->SetFailed(true);  // Close then removes the twin
  m_pBodyFile->Close();
  m_pBodyFile.reset();
}

void HTTPTask_s::ResetBody() {
  EndBodyView();
  AbandonBodyFile();
  Reset(true);
  m_nStreamedSize = 0;
  m_Head.clear();
  m_Head.shrink_to_fit();
  // Clearing these marks lets the next attempt open a twin again.
  m_bStreamRefused = false;
  m_bBodyWriteFailed = false;
  m_bCommitted = false;
}

bool HTTPTask_s::BeginBodyView() {
  if (!m_bCommitted || m_nStreamedSize == 0 || m_pView) return false;
  const int fd = vkKernel_n::FileOpen(m_TargetFile.GetCString(), vkKernel_n::e_FileRead);
  if (fd == vkKernel_n::k_FileInvalidHandle) return false;
  const int64_t fileSize = vkKernel_n::FileGetSize(fd);
  // Never past the file's end: a view beyond it would fault on reading.
  const uint64_t size = fileSize > 0 ? std::min<uint64_t>(static_cast<uint64_t>(fileSize), m_nStreamedSize) : 0;
  void* view = size ? vkKernel_n::FileMapCopyView(fd, 0, static_cast<size_t>(size)) : nullptr;
  vkKernel_n::FileClose(fd);
  if (!view) return false;
  m_pView = view;
  m_nViewSize = size;
  AttachMemory(view, size, false);
  return true;
}

void HTTPTask_s::EndBodyView() {
  if (!m_pView) return;
  // The buffer lets go of the memory before it is unmapped; the other order would leave it
  // pointing at invalid addresses.
  Reset(true);
  vkKernel_n::FileUnmapView(m_pView, static_cast<size_t>(m_nViewSize));
  m_pView = nullptr;
  m_nViewSize = 0;
}

const std::vector<std::string>* HTTPTask_s::GetRequestHeaders() {
  // The flags are read on each call, but the strings are set once. A start without either flag
  // builds nothing, so NoCache set by a retry still takes effect; after a start with TestHeader
  // the same retry keeps the test header.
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
      if (!list) {
        // A failed append leaves the earlier nodes allocated. Freeing them and clearing the
        // pointer lets a later call build the whole list instead of returning a part.
        curl_slist_free_all(m_pHeaderList);
        m_pHeaderList = nullptr;
        return nullptr;
      }
      m_pHeaderList = list;
    }
  }
  return m_pHeaderList;
}

void HTTPTask_s::ResetCompletionState() {
  m_BodyDigest = HTTPBodyDigest_s();
  m_bPrepared = false;
  m_nPreparedResult = 0;
}

bool DigestResourceBody(IOBuffer& body, MD5Digest_t& out, uint64_t limit) {
  body.Seek(0, 0);
  const bool decompressed = IOCompression::IsDigestOverDecompressed(body);
  // Undoes any move of the read position by the check, so decoding starts at the tag.
  body.Seek(0, 0);
  if (decompressed) return IOCompression::DigestDecompressed(body, out, limit);
  MD5Digest_t::FromBuffer(body.GetData(), static_cast<size_t>(body.GetSize()), out);
  return true;
}

uint32_t CountFromEnvironment(const char* name, uint32_t most) {
  const char* text = vkKernel_n::GetEnvironmentValue(name);
  const long count = text != nullptr ? strtol(text, nullptr, 10) : 0;
  // Out of range gives 0, not the nearest bound: with a most of 8, "8" gives 8 and "9" gives 0.
  // Text without a leading number parses as 0 too.
  return count >= 1 && count <= static_cast<long>(most) ? static_cast<uint32_t>(count) : 0;
}

// The division drops the fraction, so 1999 ms and 2000 ms give 1 and 2: a difference of one can
// stand for a single millisecond.
int64_t GetTime64() { return vkKernel_n::MonotonicMilliseconds() / 1000; }
