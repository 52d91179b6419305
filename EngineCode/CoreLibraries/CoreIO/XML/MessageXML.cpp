/*
 * Converts a Message to a tree of XML elements and back. WriteXML asks MakeElement for each
 * member, and MakeElement calls WriteXML again for a nested message. Reading works on an
 * XMLDataContainer tree: ReadXML hands each named child to ReadElement, which calls ReadXML again
 * for an "Archive". The element's name carries the field's kind in both directions, so ElementName
 * and the chain of comparisons in ReadElement have to be kept in step.
 */
#include "CoreIO/XML/MessageXML.h"

#include <tinyxml.h>

#include <cstring>
#include <string>

#include "CoreIO/XML/IOXMLFile.h"
#include "CoreIO/XML/XMLDataContainer.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "CoreUtils/Message.h"
#include "CoreUtils/Variant.h"

namespace {

// The element name of a field kind; null for kinds without an XML form.
const char* ElementName(uint32_t eKind) {
  switch (eKind) {
    case T_INT8:
      return "Int8";
    case T_INT16:
      return "Int16";
    case T_INT32:
      return "Int32";
    case T_INT64:
      return "Int64";
    case T_BOOL:
      return "Bool";
    case T_FLOAT:
      return "Float";
    case T_DOUBLE:
      return "Double";
    case T_STRING:
      return "String";
    case T_IRECT:
      return "IRect";
    case T_IPOINT:
      return "IPoint";
    case T_RECT:
      return "Rect";
    case T_POINT:
      return "Point";
    case T_IDENTITY:
      return "Identity";
    case T_VECTOR3:
      return "Vector3";
    case T_ARCHIVE:
      return "Archive";
    default:
      return nullptr;
  }
}

// The element of one member of field nField, with the attribute "name" when `pzName`
// is given; null for a kind without an XML form.
TiXmlElement* MakeElement(const Message& cMessage, uint32_t nField, uint32_t eKind, uint32_t nIndex,
                          const char* pzName) {
  const char* pzElement = ElementName(eKind);
  if (pzElement == nullptr) return nullptr;
  Variant v;
  // Going through a Variant lets every kind share one text conversion below, whatever the field's
  // type.
  cMessage.GetVariantAt(nField, &v, nIndex);
  TiXmlElement* pElement = new TiXmlElement(pzElement);
  if (pzName) pElement->SetAttribute("name", pzName);
  // A nested message becomes child elements and gets no "value" attribute, hence the early return.
  if (eKind == T_ARCHIVE) {
    MessageXML::WriteXML(v.GetArchive(), pElement);
    return pElement;
  }
  std::string sText;
  v.ToString(sText);
  pElement->SetAttribute("value", sText.c_str());
  return pElement;
}

const String k_sName("name");
const String k_sValue("value");

// Reads one element into the field `pzName`.
void ReadElement(Message& cMessage, const char* pzName, const XMLDataContainer& cElement) {
  const String& sKind = cElement.m_sName;
  if (sKind == "Archive") {
    Message cNested;
    MessageXML::ReadXML(cNested, cElement);
    cMessage.AddMessage(pzName, cNested);
    return;
  }
  // The element's name decides which kind of field is added; the Variant read from "value" is then
  // asked for that kind.
  Variant v = cElement.GetAttrVariant(k_sValue, false);
  if (sKind == "Int8") {
    cMessage.AddInt8(pzName, v.GetInt8());
  } else if (sKind == "Int16") {
    cMessage.AddInt16(pzName, v.GetInt16());
  } else if (sKind == "Int32") {
    cMessage.AddInt32(pzName, v.GetInt32());
  } else if (sKind == "Int64") {
    cMessage.AddInt64(pzName, v.GetInt64());
  } else if (sKind == "Bool") {
    cMessage.AddBool(pzName, v.GetBool());
  } else if (sKind == "Float") {
    cMessage.AddFloat(pzName, v.GetFloat());
  } else if (sKind == "Double") {
    cMessage.AddDouble(pzName, v.GetDouble());
  } else if (sKind == "String") {
    cMessage.AddString(pzName, v.GetAsString());
  } else if (sKind == "Rect") {
    cMessage.AddRect(pzName, v.GetRect());
  } else if (sKind == "IRect") {
    cMessage.AddIRect(pzName, v.GetIRect());
  } else if (sKind == "Point") {
    cMessage.AddPoint(pzName, v.GetPoint());
  } else if (sKind == "IPoint") {
    cMessage.AddIPoint(pzName, v.GetIPoint());
  } else if (sKind == "Identity") {
    cMessage.AddIdentity(pzName, v.GetIdentity());
  } else if (sKind == "Vector3") {
    Vector3 c = v.GetVector3();
    // Just x, y and z are carried over into the new field.
    cMessage.AddVector3(pzName, Vector3(c.x, c.y, c.z));
  } else if (sKind == "Variant") {
    // ElementName never gives "Variant", so WriteXML does not produce it. Here the value is added
    // as it was read, with no kind asked for. An element whose name matches no branch adds
    // nothing.
    cMessage.AddVariant(pzName, v);
  }
}

}  // namespace

namespace MessageXML {

void WriteXML(const Message& cMessage, TiXmlElement* pParent) {
  if (pParent == nullptr) return;
  uint32_t nFields = cMessage.GetFieldCount();
  for (uint32_t nField = 0; nField < nFields; ++nField) {
    uint32_t eKind = 0, nCount = 0;
    if (cMessage.GetFieldInfoAt(nField, &eKind, &nCount) != 0) break;
    String sName = cMessage.GetFieldName(nField);
    // One member is written as a plain named element, any other count as an "Array". An Int32
    // field "ids" with the members 1 and 2 becomes an Array named "ids" that holds two Int32
    // elements without a name.
    if (nCount == 1) {
      if (TiXmlElement* pElement = MakeElement(cMessage, nField, eKind, 0, sName.GetCString()))
        pParent->LinkEndChild(pElement);
      continue;
    }
    TiXmlElement* pArray = new TiXmlElement("Array");
    pArray->SetAttribute("name", sName.GetCString());
    for (uint32_t i = 0; i < nCount; ++i) {
      if (TiXmlElement* pElement = MakeElement(cMessage, nField, eKind, i, nullptr)) pArray->LinkEndChild(pElement);
    }
    // Linked even when no member had an XML form; read back, an empty Array adds no field.
    pParent->LinkEndChild(pArray);
  }
}

int SaveXML(const Message& cMessage, const String& cPath) {
  IOXMLFile cDocument;
  TiXmlElement* pRoot = new TiXmlElement("Archive");
  cDocument.LinkEndChild(pRoot);
  WriteXML(cMessage, pRoot);
  return cDocument.SaveFile(cPath.GetCString()) ? 0 : -1;
}

int ReadXML(Message& cMessage, const XMLDataContainer& cElement) {
  // Emptied first, so fields from an earlier use do not mix with those read here.
  cMessage = Message();
  for (const Ptr_c<XMLDataContainer>& pChild : cElement.m_cChildren) {
    String sName = pChild->GetAttrString(k_sName, false);
    // Without a name there is no field to add to, so the element is skipped, an unnamed Array with
    // all its members.
    if (sName.IsEmpty()) continue;
    if (pChild->m_sName == "Array") {
      // Members have no name of their own and are added under the array's. An Array inside an
      // Array matches no kind in ReadElement and is ignored.
      for (const Ptr_c<XMLDataContainer>& pMember : pChild->m_cChildren)
        ReadElement(cMessage, sName.GetCString(), *pMember);
    } else {
      ReadElement(cMessage, sName.GetCString(), *pChild);
    }
  }
  return 0;
}

int LoadXML(Message& cMessage, const String& cPath, bool bFresh) {
  Ptr_c<XMLDataContainerRoot> pRoot =
      XMLDataContainerRoot::Load(cPath, bFresh ? (XMLLOAD_ExactName | XMLLOAD_NoCache) : XMLLOAD_ExactName);
  // A file that did not load gives an empty root: a loaded one always has its element's name.
  if (!pRoot || pRoot->m_sName.IsEmpty()) return -1;
  // Reached only after a successful load, so when -1 is returned the message keeps what it held.
  return ReadXML(cMessage, *pRoot);
}

}  // namespace MessageXML
