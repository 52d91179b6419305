// Reads arbitrary bytes as a binary stream: the first byte picks the byte order
// and a sequence of typed reads (values, the three string kinds, nested streams,
// buffers) that must never read outside the data or loop.
#include <cstddef>
#include <cstdint>

#include "CoreIO/BinaryStream/BinaryStream.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreString/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1 || nSize > 0x100000) return 0;
  const uint8_t control = pData[0];
  BinaryStream stream(pData + 1, static_cast<uint32_t>(nSize - 1));
  stream.SetNetworkByteOrder((control & 1) != 0);
  for (int step = 0; step < 64 && !stream.HasError(); ++step) {
    switch (((control >> 1) + step) & 7) {
      case 0:
        stream.ReadUint16();
        break;
      case 1:
        stream.ReadUint32();
        break;
      case 2:
      case 3:
      case 4: {
        String text;
        stream.ReadString(text, ((control >> 1) + step) % 3);
        break;
      }
      case 5: {
        BinaryStream nested;
        if (stream.ReadStream(nested)) {
          String text;
          nested.ReadString(text, BinaryStream::k_StringLong);
        }
        break;
      }
      case 6: {
        IOBuffer buffer;
        stream.ReadIOBuffer(buffer);
        break;
      }
      default: {
        uint8_t bytes[7];
        stream.Read(bytes, sizeof bytes);
        break;
      }
    }
  }
  return 0;
}
