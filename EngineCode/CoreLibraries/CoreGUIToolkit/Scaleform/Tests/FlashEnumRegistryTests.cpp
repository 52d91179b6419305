// The interface's enumerations published under _global.Enums, and the movie's
// user-event handler.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "BindingFixture.h"
#include "CoreGUIToolkit/Scaleform/FlashEnumRegistry.h"
#include "CoreGUIToolkit/Scaleform/SFUserEventHandler.h"

using Scaleform::GFx::Value;

namespace {

// Every member of an object by name.
class Collect : public Value::ObjectInterface::ObjVisitor {
 public:
  void Visit(const char* name, const Value& value) override { m_cMembers[name] = value; }
  std::map<std::string, Value> m_cMembers;
};

// Copies the members out through the visitor into a map ordered by name, so the caller can loop
// over them after the visitor is gone and look a table up by its name.
std::map<std::string, Value> Members(const Value& object) {
  Collect visitor;
  object.VisitMembers(&visitor);
  return visitor.m_cMembers;
}

class EnumTest : public bindingtest::BindingTest {};

}  // namespace

TEST_F(EnumTest, PublishedTreeHoldsEveryStoredPair) {
  FlashEnumRegistry registry;
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeMovie();
  ASSERT_TRUE(movie);
  registry.PublishAllEnums(movie.GetPtr());

  Value enums;
  ASSERT_TRUE(movie->GetVariable(&enums, "_global.Enums"));
  std::map<std::string, Value> tables = Members(enums);
  // The table count here and the pair count below are fixed totals. Adding or removing a
  // registered enumeration or entry means changing them too.
  EXPECT_EQ(tables.size(), 19u);
  size_t pairs = 0;
  for (const auto& [table, object] : tables) {
    std::map<std::string, Value> names = Members(object);
    pairs += names.size();
    for (const auto& [name, value] : names) {
      SCOPED_TRACE(table + "." + name);
      ASSERT_TRUE(value.IsNumber());
      // This direction catches a published name or value that the registry does not hold. A stored
      // pair that was never published would slip through the loop, and the total of 130 catches
      // that.
      EXPECT_EQ(value.GetNumber(), registry.GetEnums().at(String(table)).at(String(name)));
    }
  }
  EXPECT_EQ(pairs, 130u);

  // Spot checks with literal numbers. The loop above only compares the movie with the registry, so
  // a wrong value stored in the registry would pass there and fail here.
  struct Case {
    const char* path;
    double value;
  } cases[] = {
      {"_global.Enums.DisplayModes.e_DisplayMode_Windowed", 1},
      {"_global.Enums.ViewLayer.e_ViewLayerTop", 3},
      {"_global.Enums.ViewLayer.e_ViewLayerSplashScreen", 9},
      {"_global.Enums.AttractorPlace.e_Ground", 35},  // the qualifier is dropped
      {"_global.Enums.Property.e_MissionScreenPos", 2},
      {"_global.Enums.CraftingPhase.e_LuaFailed", 8},
      {"_global.Enums.CraftingPhase.e_Phase5CheckTools", 5},
      {"_global.Enums.CharacterRenameReason.REASON_RENAME_NAME_INVALID", -2},
      {"_global.Enums.StandardButtonID.e_ButtonIDReject", 1},
      {"_global.Enums.TypeID.e_Type_GC_ClimbingPoint", 51324},
      {"_global.Enums.ItemPowerTier.e_ItemPowerTier_Epic", 4000},
      {"_global.Enums.ItemType.e_ItemType_Unnamed2", 2},
      {"_global.Enums.ItemType.e_ItemType_Unnamed10", 10},
      {"_global.Enums.InvType.e_Type_Unnamed117", 117},
      {"_global.Enums.InvType.e_Type_Unnamed122", 122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Value v;
    ASSERT_TRUE(movie->GetVariable(&v, c.path));
    EXPECT_EQ(v.GetNumber(), c.value);
  }

  // The cases above have already asserted a path inside each table read here, so operator[] finds
  // an existing entry and does not insert an undefined one.
  EXPECT_EQ(Members(tables["CraftingPhase"]).size(), 14u);
  EXPECT_EQ(Members(tables["ItemType"]).size(), 12u);
  EXPECT_EQ(Members(tables["InvType"]).size(), 19u);
  // The ViewLayer values have a gap at 8: e_ViewLayerSplashScreen is 9 and no name may carry 8.
  for (const auto& [name, value] : Members(tables["ViewLayer"])) EXPECT_NE(value.GetNumber(), 8) << name;
}

TEST_F(EnumTest, NothingIsPublishedBeforeTheFrameworkAndLaterEntriesAtOnce) {
  FlashEnumRegistry registry;
  // With a null movie the entry is only stored. It reaches the script later through
  // PublishAllEnums, which drops the qualifier, so "Ns_n::e_Early" is found as Extra.e_Early.
  registry.AddEnum(nullptr, String("Extra"), String("Ns_n::e_Early"), 4);
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeMovie();
  Value v;
  EXPECT_FALSE(movie->GetVariable(&v, "_global.Enums"));
  // The static form has no registry to store in, so with a null movie it must leave the script
  // side untouched.
  FlashEnumRegistry::PublishEnum(nullptr, String("Extra"), String("e_Early"), 4);
  EXPECT_FALSE(movie->GetVariable(&v, "_global.Enums"));

  registry.PublishAllEnums(movie.GetPtr());
  ASSERT_TRUE(movie->GetVariable(&v, "_global.Enums.Extra.e_Early"));
  EXPECT_EQ(v.GetNumber(), 4);
  // Once a movie is passed, a single call both stores the entry and publishes it, with no second
  // PublishAllEnums.
  registry.AddEnum(movie.GetPtr(), String("Extra"), String("e_Late"), -7);
  ASSERT_TRUE(movie->GetVariable(&v, "_global.Enums.Extra.e_Late"));
  EXPECT_EQ(v.GetNumber(), -7);
  // The two entries are e_Early and e_Late. The static PublishEnum call added nothing to the
  // registry.
  EXPECT_EQ(registry.GetEnums().at(String("Extra")).size(), 2u);
}

TEST_F(EnumTest, ExistingEnumsObjectAndTablesAreReused) {
  FlashEnumRegistry registry;
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeMovie();
  // Builds an Enums object that is already in the movie before publishing, with one table whose
  // name the registry also uses and one member it does not know.
  Value enums, viewLayer;
  movie->CreateObject(&enums);
  movie->CreateObject(&viewLayer);
  viewLayer.SetMember("e_Custom", Value(42.0));
  enums.SetMember("ViewLayer", viewLayer);
  enums.SetMember("Other", Value(1.0));
  ASSERT_TRUE(movie->SetVariable("_global.Enums", enums));

  registry.PublishAllEnums(movie.GetPtr());
  Value published, table, v;
  ASSERT_TRUE(movie->GetVariable(&published, "_global.Enums"));
  // Publishing must fill the object it finds. Replacing it would lose e_Custom and Other, and
  // would cut off script code that already holds a reference to the object or to its ViewLayer
  // table.
  EXPECT_EQ(published, enums);
  ASSERT_TRUE(published.GetMember("ViewLayer", &table));
  EXPECT_EQ(table, viewLayer);
  ASSERT_TRUE(table.GetMember("e_Custom", &v));
  EXPECT_EQ(v.GetNumber(), 42);
  ASSERT_TRUE(table.GetMember("e_ViewLayerDebugTop", &v));
  EXPECT_EQ(v.GetNumber(), 11);
  ASSERT_TRUE(published.GetMember("Other", &v));
  EXPECT_EQ(v.GetNumber(), 1);
}

namespace {
// The handler takes a PtrTarget_c and the address of a bool inside it, so this small type is
// enough to test it without a real movie wrapper.
struct StandInWrapper : PtrTarget_c {
  bool m_bCursorRequested = false;
};
}  // namespace

TEST(SFUserEventHandlerTest, OnlyCursorShapesOfTheFirstMouseRaiseTheFlag) {
  using Scaleform::GFx::MouseCursorEvent;
  using Scaleform::GFx::MouseEvent;
  // The flag is raised only when the event is a cursor event, the mouse index is 0 and the shape
  // is arrow, hand or I-beam. Shape 3 on mouse 0 fails on the shape, and the hand on mouse 1 fails
  // on the index.
  struct Case {
    const char* name;
    unsigned shape;
    unsigned mouse;
    bool cursorEvent;
    bool raised;
  } cases[] = {
      {"arrow", MouseCursorEvent::ARROW, 0, true, true},           {"hand", MouseCursorEvent::HAND, 0, true, true},
      {"I-beam", MouseCursorEvent::IBEAM, 0, true, true},          {"other shape", 3, 0, true, false},
      {"hand on mouse 1", MouseCursorEvent::HAND, 1, true, false}, {"mouse move", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case starts with the flag false, so a raised flag cannot carry over
    // from the case before.
    Ptr_c<StandInWrapper> wrapper = Ptr_c<StandInWrapper>::Adopt(new StandInWrapper());
    Scaleform::Ptr<SFUserEventHandler> handler(new SFUserEventHandler(wrapper.Get(), &wrapper->m_bCursorRequested));
    if (c.cursorEvent)
      handler->HandleEvent(nullptr, MouseCursorEvent(c.shape, c.mouse));
    else
      handler->HandleEvent(nullptr, MouseEvent(Scaleform::GFx::Event::MouseMove, 0, 1, 1));
    EXPECT_EQ(wrapper->m_bCursorRequested, c.raised);
  }

  // A handler that outlives its wrapper writes nothing (the sanitizer build catches a write).
  Ptr_c<StandInWrapper> wrapper = Ptr_c<StandInWrapper>::Adopt(new StandInWrapper());
  Scaleform::Ptr<SFUserEventHandler> handler(new SFUserEventHandler(wrapper.Get(), &wrapper->m_bCursorRequested));
  // Drops the test's reference, which ends the wrapper and the bool inside it while the handler
  // still has that bool's address. The handler has to notice that its target is gone before it
  // writes.
  wrapper = nullptr;
  handler->HandleEvent(nullptr, MouseCursorEvent(MouseCursorEvent::HAND, 0));
}
