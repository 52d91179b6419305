/*
 * Moves named settings between XML files and the registry behind DistributedValue_c. Loading walks
 * the root's children once: with bDefaults set, an element defines a whole entry through
 * ReadDefinition, otherwise it supplies just a value that goes through SetDValue. ReadValue
 * decodes the element in both cases and the presets as well. Saving takes a copy of the entries,
 * keeps the persistent ones of one category and builds a TinyXML tree that IOXMLFile writes out.
 */
#include "CoreIO/XML/DistributedValueFile.h"

#include <tinyxml.h>

#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/XML/IOXMLFile.h"
#include "CoreIO/XML/MessageXML.h"
#include "CoreIO/XML/XMLDataContainer.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "CoreUtils/Message.h"

namespace {

const String k_sName("name");
const String k_sValue("value");
const String k_sMin("min");
const String k_sMax("max");
const String k_sDisplayResolution("DisplayResolution");

// An "Archive" element gives its message, a "Value" element its typed "value"
// (void when missing); any other element leaves the target as it was.
void ReadValue(const XMLDataContainer& cElement, Variant& cTarget) {
  if (cElement.m_sName == "Archive") {
    Message cMessage;
    MessageXML::ReadXML(cMessage, cElement);
    cTarget = Variant(cMessage);
  } else if (cElement.m_sName == "Value") {
    cTarget = cElement.GetAttrVariant(k_sValue, false);
  }
}

// A name can be defined a second time, so the limit flags are cleared first: otherwise a new
// definition without "min" or "max" would keep the earlier limit.
void ReadDefinition(const XMLDataContainer& cElement, DValueCategory_e eCategory, DistributedValueEntry_t& e) {
  e.m_eCategory = eCategory;
  e.m_bHasMin = false;
  e.m_bHasMax = false;
  ReadValue(cElement, e.m_Value);
  e.m_Default = e.m_Value;
  if (const String* p = cElement.FindAttr(k_sMin, false)) {
    e.m_Min.FromString(p->GetCString());
    e.m_bHasMin = true;
  }
  if (const String* p = cElement.FindAttr(k_sMax, false)) {
    e.m_Max.FromString(p->GetCString());
    e.m_bHasMax = true;
  }
  for (const Ptr_c<XMLDataContainer>& pList : cElement.m_cChildren) {
    if (pList->m_sName != "PresetList") continue;
    for (const Ptr_c<XMLDataContainer>& pPreset : pList->m_cChildren) {
      // The slot is added before it is read, so an element of another name still takes up an
      // index, holding a default-built Variant.
      e.m_cPresets.emplace_back();
      ReadValue(*pPreset, e.m_cPresets.back());
      String sPresetName = pPreset->GetAttrString(k_sName, false);
      // A preset with a name is stored a second time under it; of two with the same name the later
      // one wins.
      if (!sPresetName.IsEmpty()) e.m_cNamedPresets[sPresetName] = e.m_cPresets.back();
    }
    break;  // only the first list
  }
}

}  // namespace

namespace DistributedValueFile {

bool LoadFromFile(const String& cPath, DValueCategory_e eCategory, bool bDefaults, const std::set<String>* pNames) {
  // SaveToFile rewrites user files, so they bypass the cache, which could otherwise hand back the
  // content from before a save.
  int nFlags = bDefaults ? XMLLOAD_ExactName : (XMLLOAD_ExactName | XMLLOAD_NoCache);
  Ptr_c<XMLDataContainerRoot> pRoot = XMLDataContainerRoot::Load(cPath, nFlags);
  // A file that did not load gives an empty root: a loaded one always has its element's name.
  if (!pRoot || pRoot->m_sName.IsEmpty()) return false;

  for (const Ptr_c<XMLDataContainer>& pElement : pRoot->m_cChildren) {
    String sName = pElement->GetAttrString(k_sName, false);
    bool bDisplayResolution = sName.CompareNoCase(k_sDisplayResolution) == 0;
    if (bDisplayResolution)
      dbPrint(DB_INFO2, "DisplaySettings", "Processing DisplayResolution setting from %s", cPath.GetCString());
    // The filter runs after the log line above, so DisplayResolution is logged even when pNames
    // leaves it out.
    if (pNames && pNames->count(sName) == 0) continue;

    if (bDefaults) {
      // A redefinition is logged but still carried out, so the later definition wins.
      if (DistributedValue_c::DoesVariableExist(sName))
        dbPrint(DB_ERROR, "DistributedValue", "LoadFromFile( %s ) redefine variable %s", cPath.GetCString(),
                sName.GetCString());
      const XMLDataContainer& cElement = *pElement;
      DistributedValue_c::EditEntry(sName, [&](DistributedValueEntry_t& e) { ReadDefinition(cElement, eCategory, e); });
      continue;
    }

    if (!DistributedValue_c::DoesVariableExist(sName)) continue;  // a user file never creates settings
    Variant cValue;
    ReadValue(*pElement, cValue);
    DistributedValue_c::SetDValue(sName, cValue);
    // Logs the value as the file gave it; the registry may hold another one, since SetDValue
    // clamps.
    if (bDisplayResolution) {
      std::string sText;
      cValue.ToString(sText);
      dbPrint(DB_INFO2, "DisplaySettings", "Setting non-default DisplayResolution to %s", sText.c_str());
    }
  }
  return true;
}

bool SaveToFile(const String& cPath, DValueCategory_e eCategory) {
  IOXMLFile cDocument;
  // LinkEndChild takes ownership of the node, so nothing made with new in this function is deleted
  // by hand.
  cDocument.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
  TiXmlElement* pRoot = new TiXmlElement("Root");
  cDocument.LinkEndChild(pRoot);

  std::vector<DistributedValueEntry_t> cEntries;
  DistributedValue_c::GetEntries(e_DValueCategoryAll, &cEntries);
  for (const DistributedValueEntry_t& e : cEntries) {
    if (!e.m_bPersist || e.m_eCategory != eCategory) continue;
    // A message has fields of its own and does not fit a "value" attribute, so it becomes child
    // elements.
    if (e.m_Value.GetType() == T_ARCHIVE) {
      TiXmlElement* pElement = new TiXmlElement("Archive");
      pElement->SetAttribute("name", e.m_Name.GetCString());
      MessageXML::WriteXML(e.m_Value.GetArchive(), pElement);
      pRoot->LinkEndChild(pElement);
    } else {
      std::string sText;
      e.m_Value.ToString(sText);  // stays empty for a kind without a text form
      TiXmlElement* pElement = new TiXmlElement("Value");
      pElement->SetAttribute("name", e.m_Name.GetCString());
      pElement->SetAttribute("value", sText.c_str());
      pRoot->LinkEndChild(pElement);
    }
  }
  return cDocument.SaveFile(cPath.GetCString());
}

}  // namespace DistributedValueFile
