// The xdelta3 decode loop over in-memory buffers.

#include "CoreResourceDatabase/XDelta.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "ThirdParty/XDelta3.h"

namespace {
const char k_Channel[] = "XDelta";

// Decoder memory beyond the windows: code tables, secondary-decoder state.
constexpr uint64_t k_nFixedBudget = 4ull << 20;

// Every block the decoder allocates is counted against a budget; a request that
// would go over it fails, which the decoder reports as ENOMEM.
struct Budget_s {
  uint64_t m_nLimit = 0;
  uint64_t m_nInUse = 0;
};

// Size prefix in front of each block, keeping the block 16-byte aligned.
constexpr size_t k_nBlockPrefix = 16;

void* BudgetAlloc(void* opaque, size_t items, usize_t size) {
  Budget_s& budget = *static_cast<Budget_s*>(opaque);
  const uint64_t bytes = uint64_t(items) * size;
  if (bytes > budget.m_nLimit - budget.m_nInUse) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(bytes) + k_nBlockPrefix));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, sizeof bytes);
  budget.m_nInUse += bytes;
  return block + k_nBlockPrefix;
}

void BudgetFree(void* opaque, void* pointer) {
  if (pointer == nullptr) return;
  Budget_s& budget = *static_cast<Budget_s*>(opaque);
  uint8_t* block = static_cast<uint8_t*>(pointer) - k_nBlockPrefix;
  uint64_t bytes = 0;
  std::memcpy(&bytes, block, sizeof bytes);
  budget.m_nInUse -= bytes;
  std::free(block);
}

bool Fail(xd3_stream& stream, const char* what, int result) {
  dbPrint(DB_ERROR, k_Channel, "%s failed with %d\n", what, result);
  xd3_free_stream(&stream);
  return false;
}

// Configures `stream` with the budget's allocator and the whole source as block 0,
// already loaded, and hands it the whole patch. False (stream freed) on failure.
bool StartDecoder(xd3_stream& stream, xd3_source& block, Budget_s& budget, IOBuffer& source, IOBuffer& patch) {
  xd3_config config;
  std::memset(&stream, 0, sizeof stream);
  std::memset(&config, 0, sizeof config);
  config.winsize = 0x8000;
  config.flags = 0;
  config.alloc = BudgetAlloc;
  config.freef = BudgetFree;
  config.opaque = &budget;
  int result = xd3_config_stream(&stream, &config);
  if (result != 0) return Fail(stream, "xd3_config_stream", result);

  const uint64_t sourceSize = source.GetSize();
  std::memset(&block, 0, sizeof block);
  // An empty source still needs a nonzero block size.
  const usize_t blockSize = sourceSize ? usize_t(sourceSize) : XD3_ALLOCSIZE;
  block.blksize = blockSize;
  block.max_winsize = blockSize;
  block.curblkno = 0;
  block.onblk = usize_t(sourceSize);
  block.curblk = source.GetData();
  result = xd3_set_source_and_size(&stream, &block, sourceSize);
  if (result != 0) return Fail(stream, "xd3_set_source", result);

  xd3_avail_input(&stream, patch.GetData(), usize_t(patch.GetSize()));
  xd3_set_flags(&stream, stream.flags | XD3_FLUSH);
  return true;
}

// Takes the decoded windows into the output, within the output limit. A plain
// IOBuffer written at its end lends each window's span of its block to the
// decoder, which uses a window buffer it is given when that is large enough: no
// window buffer of the decoder's own and no copy out of it.
class WindowSink_c {
 public:
  WindowSink_c(IOBase& output, uint64_t maxOutput) : m_Output(output), m_nMaxOutput(maxOutput) {
    if (typeid(output) == typeid(IOBuffer)) {
      IOBuffer& buffer = static_cast<IOBuffer&>(output);
      if (buffer.GetPos() == buffer.GetSize()) m_pDirect = &buffer;
    }
  }

  // XD3_OUTPUT: the window's bytes are taken and consumed. False (logged) when
  // they would pass the limit or do not write whole.
  bool TakeOutput(xd3_stream& stream) {
    const uint32_t count = stream.avail_out;
    if (m_nProduced + count > m_nMaxOutput) {
      dbPrint(DB_ERROR, k_Channel, "xd3_decode_input: output exceeds %llu bytes\n",
              static_cast<unsigned long long>(m_nMaxOutput));
      return false;
    }
    if (count != 0 && m_pLent != nullptr && stream.next_out == m_pLent) {
      m_pDirect->Extend(count);
    } else if (count != 0 && m_Output.Write(stream.next_out, count) != count) {
      dbPrint(DB_ERROR, k_Channel, "xd3_decode_input: writing %u bytes of output failed\n", count);
      return false;
    }
    m_nProduced += count;
    xd3_consume_output(&stream);
    return true;
  }

  // XD3_GOTHEADER, XD3_WINSTART: the window's target length is known before its
  // buffer is allocated. False (logged) when it would pass the limit.
  bool StartWindow(xd3_stream& stream) {
    if (m_nProduced + stream.dec_tgtlen > m_nMaxOutput) {
      dbPrint(DB_ERROR, k_Channel, "xd3_decode_input: window of %u bytes exceeds the output limit of %llu\n",
              stream.dec_tgtlen, static_cast<unsigned long long>(m_nMaxOutput));
      return false;
    }
    if (m_pLent != nullptr) {
      // Growing the buffer for this window may move the span lent for the last.
      stream.next_out = nullptr;
      stream.space_out = 0;
      m_pLent = nullptr;
    }
    // Never while the decoder keeps a last target window: it frees that one itself.
    if (m_pDirect != nullptr && stream.dec_lastwin == nullptr && stream.dec_tgtlen != 0 &&
        m_pDirect->Reserve(m_pDirect->GetPos() + stream.dec_tgtlen)) {
      stream.next_out = m_pDirect->GetData(true);
      stream.space_out = stream.dec_tgtlen;
      m_pLent = stream.next_out;
    }
    return true;
  }

 private:
  IOBase& m_Output;
  const uint64_t m_nMaxOutput;
  IOBuffer* m_pDirect = nullptr;
  const uint8_t* m_pLent = nullptr;
  uint64_t m_nProduced = 0;
};
}  // namespace

bool XDeltaDecode(IOBuffer& source, IOBuffer& patch, IOBase& output, uint64_t maxOutput) {
  const uint64_t sourceSize = source.GetSize();
  const uint64_t patchSize = patch.GetSize();
  // The decoder counts in 32 bits.
  if (sourceSize > UINT32_MAX || patchSize > UINT32_MAX) {
    dbPrint(DB_ERROR, k_Channel, "XDeltaDecode: source or patch of 4 GiB or more\n");
    return false;
  }
  // Without the file header the decoder would accept an empty or cut input as
  // an empty delta.
  static const uint8_t k_aMagic[4] = {0xD6, 0xC3, 0xC4, 0x00};
  if (patchSize < sizeof k_aMagic || std::memcmp(patch.GetData(), k_aMagic, sizeof k_aMagic) != 0) {
    dbPrint(DB_ERROR, k_Channel, "XDeltaDecode: patch of %llu bytes is not a VCDIFF delta\n",
            static_cast<unsigned long long>(patchSize));
    return false;
  }
  // Two target windows (the current and the previous one), the secondary
  // decoders' output (at most about one window each) and a copy of the input.
  Budget_s budget;
  budget.m_nLimit = 4 * maxOutput + patchSize + k_nFixedBudget;
  xd3_stream stream;
  xd3_source block;
  if (!StartDecoder(stream, block, budget, source, patch)) return false;

  WindowSink_c sink(output, maxOutput);
  for (;;) {
    const int result = xd3_decode_input(&stream);
    if (result == XD3_INPUT) break;
    bool taken = true;
    switch (result) {
      case XD3_OUTPUT:
        taken = sink.TakeOutput(stream);
        break;
      case XD3_GOTHEADER:
      case XD3_WINSTART:
        taken = sink.StartWindow(stream);
        break;
      case XD3_WINFINISH:
        break;
      default:
        return Fail(stream, "xd3_decode_input", result);
    }
    if (!taken) {
      xd3_free_stream(&stream);
      return false;
    }
  }
  const int result = xd3_close_stream(&stream);
  if (result != 0) return Fail(stream, "xd3_close_stream", result);
  xd3_free_stream(&stream);
  return true;
}
