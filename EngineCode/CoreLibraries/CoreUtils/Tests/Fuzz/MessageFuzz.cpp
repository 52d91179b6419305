// Reads arbitrary bytes as a message byte form and walks every field, and reads
// the same bytes as a typed value text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreUtils/Message.h"
#include "CoreUtils/Variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  Message m;
  if (m.Unflatten(pData, static_cast<uint32_t>(nSize)) == 0) {
    for (uint32_t i = 0; i < m.GetFieldCount(); ++i) {
      String cName = m.GetFieldName(i);
      uint32_t eKind = 0, nCount = 0;
      m.GetFieldInfo(cName.GetCString(), &eKind, &nCount);
      for (uint32_t k = 0; k <= nCount && k < 64; ++k) {
        Variant v;
        m.GetVariant(cName.GetCString(), &v, k);
        String cText;
        v.ToString(cText);
        Message inner;
        m.FindMessage(cName.GetCString(), &inner, k);
      }
    }
    Message copy(m);
    copy.RemoveElement(m.GetFieldName(0).GetCString(), 0);
  }
  std::string cText(reinterpret_cast<const char*>(pData), nSize);
  Variant v;
  v.FromString(cText.c_str());
  (void)v.GetAsString();
  return 0;
}
