/*
 * Keeps the interface's integer constants in static arrays of name and value pairs and turns them
 * into a two-level map that can be written into a movie. The constructor walks the registration
 * list and feeds each pair through AddEnum, which strips the qualifier, stores the value and hands
 * it to PublishEnum. No movie is passed during construction, so those calls end after storing.
 * PublishAllEnums later replays the stored map through the same PublishEnum, so bulk and single
 * publishing write values in the same way. A new array also needs a line in k_Registrations, or it
 * reaches neither the map nor the movie.
 */
#include "CoreGUIToolkit/Scaleform/FlashEnumRegistry.h"

#include "CoreGUIToolkit/Scaleform/SFMember.h"

using Scaleform::GFx::Movie;
using Scaleform::GFx::Value;

namespace {

// The name points at a string literal, which lives as long as the program, so the pair owns
// nothing and can stay constant data.
struct EnumPair_s {
  const char* m_pzName;
  int32_t m_nValue;
};

// The array is held as a bare pointer, so its length has to travel beside it; m_nCount counts
// pairs, not bytes.
struct EnumRegistration_s {
  const char* m_pzTable;
  const EnumPair_s* m_pPairs;
  size_t m_nCount;
};

// Values 2 and 7 to 10 of ItemType and 117 and 122 of InvType name features of
// the game that the interface does not show; they carry placeholder names.
const EnumPair_s k_ViewLayer[] = {
    {"e_ViewLayerDebugBack", 0},    {"e_ViewLayerBack", 1},
    {"e_ViewLayerMiddle", 2},       {"e_ViewLayerTop", 3},
    {"e_ViewLayerOptions", 4},      {"e_ViewLayerDialogs", 5},
    {"e_ViewLayerTooltip", 6},      {"e_ViewLayerDragAndDrop", 7},
    {"e_ViewLayerSplashScreen", 9}, {"e_ViewLayerSplashScreenTop", 10},
    {"e_ViewLayerDebugTop", 11},
};
// The values are sparse and not in order, so an entry's position says nothing about its number.
const EnumPair_s k_AttractorPlace[] = {
    {"Visual_n::e_Ground", 35},
    {"Visual_n::e_CameraAim", 128},
    {"Visual_n::e_Eyes", 57},
    {"Visual_n::e_Audio_Voice", 137},
};
const EnumPair_s k_DynelSlot[] = {
    {"asc::e_Slot_Player", 0},
    {"asc::e_Slot_OffensiveTarget", 1},
    {"asc::e_Slot_OffensiveTargetsTarget", 2},
    {"asc::e_Slot_DefensiveTarget", 3},
    {"asc::e_Slot_DefensiveTargetsTarget", 4},
    {"asc::e_Slot_Team0", 5},
    {"asc::e_Slot_Team1", 6},
    {"asc::e_Slot_Team2", 7},
    {"asc::e_Slot_Team3", 8},
    {"asc::e_Slot_Team4", 9},
    {"asc::e_Slot_Team5", 10},
};
const EnumPair_s k_ItemType[] = {
    {"asc::e_ItemType_None", 0},
    {"asc::e_ItemType_Weapon", 1},
    {"asc::e_ItemType_Unnamed2", 2},
    {"asc::e_ItemType_CraftingItem", 3},
    {"asc::e_ItemType_Consumable", 4},
    {"asc::e_ItemType_MissionItem", 5},
    {"asc::e_ItemType_MissionItemConsumable", 6},
    {"asc::e_ItemType_Unnamed7", 7},
    {"asc::e_ItemType_Unnamed8", 8},
    {"asc::e_ItemType_Unnamed9", 9},
    {"asc::e_ItemType_Unnamed10", 10},
    {"asc::e_ItemType_Gadget", 11},
};
const EnumPair_s k_PowerLevel[] = {
    {"e_Mundane", 0}, {"e_Superior", 1}, {"e_Enchanted", 2}, {"e_Rare", 3}, {"e_Epic", 4}, {"e_Legendary", 5},
};
// These names carry two qualifiers. The cut at the last colon leaves e_ObjPos, not
// ASDynels::e_ObjPos.
const EnumPair_s k_Property[] = {
    {"asc::ASDynels::e_ObjPos", 0},
    {"asc::ASDynels::e_ObjScreenPos", 1},
    {"asc::ASDynels::e_MissionScreenPos", 2},
};
const EnumPair_s k_Hotkey[] = {
    {"HotkeyManager_c::eHotkeyDown", 0},
    {"HotkeyManager_c::eHotkeyUp", 1},
    {"HotkeyManager_c::eHotkeyRepeat", 2},
};
// The numbers have gaps: 102, 103, 106 and 110 are absent, so the range from 101 to 123 can't be
// walked as if it were contiguous.
const EnumPair_s k_InvType[] = {
    {"e_Type_GC_WeaponContainer", 101},
    {"e_Type_GC_BackpackContainer", 104},
    {"e_Type_GC_BankContainer", 105},
    {"e_Type_GC_ChestContainer", 107},
    {"e_Type_GC_TradeContainer", 108},
    {"e_Type_GC_GuildContainer", 109},
    {"e_Type_GC_ShopContainer", 111},
    {"e_Type_GC_ResourceContainer", 112},
    {"e_Type_GC_QuestContainer", 113},
    {"e_Type_MailInventory", 114},
    {"e_Type_LootInventory", 115},
    {"e_Type_GC_BeltInventory", 116},
    {"e_Type_Unnamed117", 117},
    {"e_Type_GC_BuybackInventory", 118},
    {"e_Type_GC_CraftingInventory", 119},
    {"e_Type_GC_StaticInventory", 120},
    {"e_Type_GC_WearInventory", 121},
    {"e_Type_Unnamed122", 122},
    {"e_Type_GC_MissionCraftingInventory", 123},
};
const EnumPair_s k_TypeID[] = {
    {"e_Type_GC_Character", 50000},     {"e_Type_GC_SimpleDynel", 51320},   {"e_Type_GC_Destructible", 51321},
    {"e_Type_GC_ClimbingDynel", 51325}, {"e_Type_GC_ClimbingPoint", 51324}, {"e_Type_GC_LootBag", 51322},
};
const EnumPair_s k_StandardButtons[] = {
    {"DialogBox_c::e_ButtonsNone", 0},     {"DialogBox_c::e_ButtonsOk", 1},
    {"DialogBox_c::e_ButtonsCancel", 2},   {"DialogBox_c::e_ButtonsYesNo", 3},
    {"DialogBox_c::e_ButtonsOkCancel", 4}, {"DialogBox_c::e_ButtonsAcceptDecline", 5},
};
// Several names share a number: Ok, Yes and Accept are 0, while No, Cancel and Reject are 1. A
// number therefore can't be turned back into a single name.
const EnumPair_s k_StandardButtonID[] = {
    {"DialogBox_c::e_ButtonIDOk", 0}, {"DialogBox_c::e_ButtonIDYes", 0},    {"DialogBox_c::e_ButtonIDAccept", 0},
    {"DialogBox_c::e_ButtonIDNo", 1}, {"DialogBox_c::e_ButtonIDCancel", 1}, {"DialogBox_c::e_ButtonIDReject", 1},
};
// The first list of CraftingPhase lacks two names that the full one adds.
const EnumPair_s k_CraftingPhaseFirst[] = {
    {"e_NoRecipes", 0},
    {"e_Phase1CheckRelevantRecipes", 1},
    {"e_Phase2CheckGridNumbers", 2},
    {"e_Phase3CheckPositioning", 3},
    {"e_Phase4CheckStackSizes", 4},
    {"e_NoUpdate", 6},
    {"e_LuaSuccess", 7},
    {"e_Crafted", 9},
    {"e_ClearGrid", 10},
    {"e_SetData", 11},
    {"e_DisassemblyPass", 12},
    {"e_Disassembled", 13},
};
// Registered under the same table name as the shorter list. The names in both lists have equal
// values, so the merged table holds these fourteen entries. A value changed here should be changed
// in the first list too; if they differ, the later registration wins.
const EnumPair_s k_CraftingPhase[] = {
    {"e_NoRecipes", 0},
    {"e_Phase1CheckRelevantRecipes", 1},
    {"e_Phase2CheckGridNumbers", 2},
    {"e_Phase3CheckPositioning", 3},
    {"e_Phase4CheckStackSizes", 4},
    {"e_Phase5CheckTools", 5},
    {"e_NoUpdate", 6},
    {"e_LuaSuccess", 7},
    {"e_LuaFailed", 8},
    {"e_Crafted", 9},
    {"e_ClearGrid", 10},
    {"e_SetData", 11},
    {"e_DisassemblyPass", 12},
    {"e_Disassembled", 13},
};
// The Count entry equals the number of states before it, so a state added to the list has to raise
// it as well.
const EnumPair_s k_CharacterState[] = {
    {"asc::e_CharacterState_Afflicted", 0}, {"asc::e_CharacterState_Hindered", 1},
    {"asc::e_CharacterState_Impaired", 2},  {"asc::e_CharacterState_Weakened", 3},
    {"asc::e_CharacterState_Count", 4},
};
const EnumPair_s k_EncounterType[] = {
    {"asc::e_EncounterType_Solo", 0},
    {"asc::e_EncounterType_SmallGroup", 1},
    {"asc::e_EncounterType_Group", 2},
    {"asc::e_EncounterType_Raid", 3},
};
const EnumPair_s k_BuffType[] = {
    {"asc::e_BuffType_None", 0},       {"asc::e_BuffType_Buff", 1},    {"asc::e_BuffType_Debuff", 2},
    {"asc::e_BuffType_TrueBand", 3},   {"asc::e_BuffType_Trigger", 4}, {"asc::e_BuffType_Resistance", 5},
    {"asc::e_BuffType_TrueDebuff", 6},
};
const EnumPair_s k_Standing[] = {{"e_StandingFriend", 0}, {"e_StandingEnemy", 1}, {"e_StandingNeutral", 2}};
const EnumPair_s k_ItemPowerTier[] = {
    {"asc::e_ItemPowerTier_Common", 1000},
    {"asc::e_ItemPowerTier_Uncommon", 2000},
    {"asc::e_ItemPowerTier_Rare", 3000},
    {"asc::e_ItemPowerTier_Epic", 4000},
};
// The negative values are why the pair needs a signed integer; the conversion to double on
// publishing keeps the sign.
const EnumPair_s k_CharacterRenameReason[] = {
    {"REASON_RENAME_NAME_OK", 0},
    {"REASON_RENAME_NAME_USED", -1},
    {"REASON_RENAME_NAME_INVALID", -2},
};
const EnumPair_s k_DisplayModes[] = {
    {"Graphics_n::e_DisplayMode_Fullscreen", 0},
    {"Graphics_n::e_DisplayMode_Windowed", 1},
    {"Graphics_n::e_DisplayMode_WindowedBorderless", 2},
};

// Must be given the array itself: for k_Standing, the size of three pairs divided by the size of
// one gives 3. A pointer would still compile but yield a wrong count.
#define VK_ENUM_REGISTRATION(table, pairs) \
  { table, pairs, sizeof(pairs) / sizeof(pairs[0]) }
// Processed from top to bottom, so where two lines share a table name the later one overwrites the
// names they have in common. CraftingPhase is the one that appears twice, which makes nineteen
// distinct tables out of twenty lines.
const EnumRegistration_s k_Registrations[] = {
    VK_ENUM_REGISTRATION("ViewLayer", k_ViewLayer),
    VK_ENUM_REGISTRATION("AttractorPlace", k_AttractorPlace),
    VK_ENUM_REGISTRATION("DynelSlot", k_DynelSlot),
    VK_ENUM_REGISTRATION("ItemType", k_ItemType),
    VK_ENUM_REGISTRATION("PowerLevel", k_PowerLevel),
    VK_ENUM_REGISTRATION("Property", k_Property),
    VK_ENUM_REGISTRATION("Hotkey", k_Hotkey),
    VK_ENUM_REGISTRATION("InvType", k_InvType),
    VK_ENUM_REGISTRATION("TypeID", k_TypeID),
    VK_ENUM_REGISTRATION("StandardButtons", k_StandardButtons),
    VK_ENUM_REGISTRATION("StandardButtonID", k_StandardButtonID),
    VK_ENUM_REGISTRATION("CraftingPhase", k_CraftingPhaseFirst),
    VK_ENUM_REGISTRATION("CharacterState", k_CharacterState),
    VK_ENUM_REGISTRATION("EncounterType", k_EncounterType),
    VK_ENUM_REGISTRATION("BuffType", k_BuffType),
    VK_ENUM_REGISTRATION("Standing", k_Standing),
    VK_ENUM_REGISTRATION("CraftingPhase", k_CraftingPhase),
    VK_ENUM_REGISTRATION("ItemPowerTier", k_ItemPowerTier),
    VK_ENUM_REGISTRATION("CharacterRenameReason", k_CharacterRenameReason),
    VK_ENUM_REGISTRATION("DisplayModes", k_DisplayModes),
};
#undef VK_ENUM_REGISTRATION

}  // namespace

FlashEnumRegistry::FlashEnumRegistry() {
  for (const EnumRegistration_s& registration : k_Registrations) {
    String table(registration.m_pzTable);
    for (size_t i = 0; i < registration.m_nCount; ++i)
      AddEnum(nullptr, table, String(registration.m_pPairs[i].m_pzName), registration.m_pPairs[i].m_nValue);
  }
}

void FlashEnumRegistry::AddEnum(Movie* pFramework, const String& table, const String& qualifiedName, int32_t value) {
  const std::string& qualified = qualifiedName.GetStdString();
  // Searching from the end drops all qualifiers at once. A name without a colon, such as
  // e_Mundane, is kept whole. Two qualified names with the same last part collide within a table,
  // and the later value replaces the earlier one.
  size_t colon = qualified.rfind(':');
  String name(colon == std::string::npos ? qualified : qualified.substr(colon + 1));
  // Creates the table and the entry when they are missing. The value is stored whether or not
  // there is a movie, so the next PublishAllEnums includes it.
  m_cEnums[table][name] = value;
  PublishEnum(pFramework, table, name, value);
}

void FlashEnumRegistry::PublishEnum(Movie* pFramework, const String& table, const String& name, int32_t value) {
  if (pFramework == nullptr) return;
  Value enums;
  // Looked up before anything is created, because putting a fresh object here on every call would
  // discard the tables published earlier.
  if (!pFramework->GetVariable(&enums, "_global.Enums")) {
    pFramework->CreateObject(&enums);
    pFramework->SetVariable("_global.Enums", enums);
  }
  Value tableObject;
  if (!SFGetMember(enums, table.GetCString(), &tableObject)) {
    pFramework->CreateObject(&tableObject);
    // The new table is attached while still empty. The local value and the member refer to the
    // same script object, so the number written below also appears under _global.Enums.
    if (tableObject.IsObject()) SFSetMember(enums, table.GetCString(), tableObject);
  }
  // Script numbers are doubles, and a double holds every int32_t exactly, so 51320 or -2 arrives
  // unchanged.
  SFSetMember(tableObject, name.GetCString(), Value(double(value)));
}

void FlashEnumRegistry::PublishAllEnums(Movie* pFramework) const {
  if (pFramework == nullptr) return;
  // The first pair creates the missing objects and later pairs find them. Publishing again into
  // the same movie just overwrites the members with the stored values.
  for (const auto& [table, names] : m_cEnums)
    for (const auto& [name, value] : names) PublishEnum(pFramework, table, name, value);
}
