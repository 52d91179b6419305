// Decoding of stored resource bytes: the optional outer compressed buffer, the
// "RDBH" envelope (20-byte header, TEA-enciphered payload) and the optional
// compressed buffer inside it.
#include "CoreResourceDatabase/RDBSource.h"

#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/TeaCipher.h"
#include "CoreIO/File/IOBuffer.h"

namespace {
constexpr const char* k_Channel = "RDBSource";
constexpr uint32_t k_nEnvelopeMagic = 0x48424452;  // "RDBH"
constexpr uint32_t k_nEnvelopeVersion = 1;
constexpr uint32_t k_nCipherMask = 0xF;
constexpr uint32_t k_nCipherTea = 1;
constexpr uint64_t k_nBlockSize = 8;

// Formats first and prints the text as it is, only when the log takes errors here.
template <class... Args>
void LogError(const char* format, Args... args) {
  if (!dbShouldPrint(DB_ERROR, k_Channel)) return;
  const std::string text = FormatStdString(format, args...);
  dbPrint(DB_ERROR, k_Channel, "%s", text.c_str());
}
}  // namespace

uint32_t RDBSource_c::Decode(const ResourceID_t& id, IOBuffer& buf, uint32_t requestFlags) {
  if (buf.HasFailed()) {
    LogError("Tried to Decode a failed resource buffer %u:%u\n", id.GetType(), id.GetInstance());
    return RDBFETCH_Failed;
  }
  if (!(requestFlags & RESMNGRFLAG_Raw)) {
    // Decompress marks the buffer failed when it fails; its look at the tag of bytes
    // shorter than a header marks it too, without a failure.
    if (!buf.Decompress(0)) {
      LogError("Failed decompressing resource %u:%u\n", id.GetType(), id.GetInstance());
      return RDBFETCH_Failed;
    }
  }
  // Bytes without the magic are the resource itself (a short read leaves the
  // read-failed mark set, the position back where it was).
  if (buf.ReadUint32() != k_nEnvelopeMagic) {
    buf.Seek(-4, 1);
    return RDBFETCH_Fetched;
  }
  const uint32_t version = buf.ReadUint32();
  if (version != k_nEnvelopeVersion) {
    LogError("Resources %u:%u has unknown RDBH version %d\n", id.GetType(), id.GetInstance(),
             static_cast<int>(version));
    return RDBFETCH_Failed;
  }
  const uint32_t cipher = buf.ReadUint32() & k_nCipherMask;
  if (cipher != k_nCipherTea) {
    LogError("Resources %u:%u has unknown encryption %d\n", id.GetType(), id.GetInstance(), static_cast<int>(cipher));
    return RDBFETCH_Failed;
  }
  const uint32_t result = Decrypt(id, buf);
  if (result != RDBFETCH_Fetched) {
    LogError("Failed to decrypt resources %u:%u\n", id.GetType(), id.GetInstance());
    return result;
  }
  return RDBFETCH_Fetched;
}

uint32_t RDBSource_c::Decrypt(const ResourceID_t& id, IOBuffer& buf) {
  // Without a key the payload cannot be read: the record fails rather than
  // turning into an empty resource, and no enciphered byte is left as content.
  if (id.IsKeyNull()) {
    const std::string text =
        FormatStdString("!cID.GetDecryptionKey().IsNull()\nResource %u:%u does not have a decryption key\n",
                        id.GetType(), id.GetInstance());
    vkAssertMsg(false, text.c_str());
    buf.SetSize(0);
    return RDBFETCH_Failed;
  }
  const uint32_t realSize = buf.ReadUint32();
  buf.ReadUint32();                             // reserved
  if (buf.HasFailed()) return RDBFETCH_Failed;  // the header itself is cut short

  // Only whole blocks are deciphered; a trailing partial block is never read.
  // The real size has to lie within them, or the content would be made up.
  const uint64_t remaining = buf.GetRemainingSize();
  vkAssertMsg(realSize <= remaining, "nRealSize <= cBuf.GetRemainingSize()");
  if (realSize > remaining / k_nBlockSize * k_nBlockSize) return RDBFETCH_Failed;
  const uint64_t blocks = (realSize + k_nBlockSize - 1) / k_nBlockSize;

  IOBuffer work;
  if (!work.Reserve(blocks * k_nBlockSize)) return RDBFETCH_Failed;
  const uint32_t(&key)[4] = id.GetDecryptionKey();
  for (uint64_t i = 0; i < blocks; ++i) {
    uint32_t block[2];
    block[0] = buf.ReadUint32();
    block[1] = buf.ReadUint32();
    TeaDecipher(block, key);
    work.WriteUint32(block[0]);
    work.WriteUint32(block[1]);
  }
  if (work.HasFailed()) return RDBFETCH_Failed;
  work.SetSize(realSize);  // drops the last block's padding
  work.Seek(0, 0);
  // A payload that claims to be compressed and does not decompress is damaged.
  if (!work.Decompress(0)) return RDBFETCH_Failed;
  if (work.GetCapacity() == 0) {  // empty content
    buf.Reset(false);
    return RDBFETCH_Fetched;
  }
  buf.TakeMemory(work, true);  // position 0
  return RDBFETCH_Fetched;
}
