// The script class registry: publishing under _global, movie switches, log texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BindingFixture.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClassDecl.h"

using Scaleform::GFx::Value;

namespace {

using PlainDecl = ActionScriptClassDecl<ActionScriptObject<PtrTarget_c>>;

// One recorded signal. Entries stay in the order the signals came, so a test can check both how
// many there were and which class each one named.
struct Event_s {
  std::string what;
  unsigned advances;  // of the current movie when the signal came
};
// Global because the handlers are free functions with no fixture to write to; SetUp empties it.
std::vector<Event_s> g_Events;

// Reads the current movie at the moment of the signal, so the stored advance count shows what had
// already run by then. A proxy whose class is gone is recorded as "?", and a missing movie as 0
// advances.
void OnInstalled(ActionScriptObjectProxy* proxy) {
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = ActionScriptClass::GetMovie();
  Ptr_c<ActionScriptClass> pClass = proxy->GetTarget();
  g_Events.push_back({"installed " + std::string(pClass ? pClass->GetClassPath().GetCString() : "?"),
                      movie ? movie->GetAdvanceCount() : 0u});
}
// The signal carries no proxy, so the class cannot be named. The 0 is a filler, not a measured
// advance count.
void OnUninstalled() { g_Events.push_back({"uninstalled", 0}); }

// Connects both handlers before the caller can register the class. With a movie current,
// registration installs at once, and a later connection would miss that signal.
Ptr_c<PlainDecl> MakeDecl(const char* path) {
  Ptr_c<PlainDecl> decl = PlainDecl::Create(String(path));
  decl->SignalInstalled.Connect(&OnInstalled);
  decl->SignalUninstalled.Connect(&OnUninstalled);
  return decl;
}

class RegistryTest : public bindingtest::BindingTest {
 protected:
  // The clearing matters between tests: the base TearDown sets a null movie, which uninstalls the
  // classes still registered and so adds "uninstalled" entries to the global list.
  void SetUp() override {
    BindingTest::SetUp();
    g_Events.clear();
  }
};

}  // namespace

TEST_F(RegistryTest, ClassRegisteredWithoutMovieIsPublishedBySetMovieAfterTheZeroTimeAdvance) {
  Ptr_c<PlainDecl> decl = MakeDecl("com.Utils.Format");
  ActionScriptClass::RegisterClass(decl);
  EXPECT_TRUE(g_Events.empty());
  EXPECT_TRUE(decl->GetConstructorValue().IsUndefined());

  // MakeMovie leaves the movie uncurrent, so the SetMovie call below is the one step that can
  // install the class.
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeMovie();
  ASSERT_TRUE(movie);
  ActionScriptClass::SetMovie(movie.GetPtr());
  ASSERT_EQ(g_Events.size(), 1u);
  EXPECT_EQ(g_Events[0].what, "installed com.Utils.Format");
  // The count was taken inside the handler. Signalling first and advancing afterwards would have
  // stored 0 here.
  EXPECT_EQ(g_Events[0].advances, 1u);  // the advance ran before the signal
  Value published = Get("_global.com.Utils.Format");
  EXPECT_TRUE(published.IsFunction());
  // The member under _global, the declaration's constructor value and the proxy's value must be
  // one and the same function object, not equal copies.
  EXPECT_EQ(published, decl->GetConstructorValue());
  EXPECT_EQ(decl->GetClassProxy()->GetValue(), published);
  Value prototype;
  ASSERT_TRUE(published.GetMember("prototype", &prototype));
  EXPECT_EQ(prototype, decl->GetPrototypeValue());

  // Registering while a movie is current installs and signals once, without an advance.
  ActionScriptClass::RegisterClass(MakeDecl("Plain"));
  ASSERT_EQ(g_Events.size(), 2u);
  EXPECT_EQ(g_Events[1].what, "installed Plain");
  // Still 1: the movie was advanced when it became current, and this registration added no advance
  // of its own.
  EXPECT_EQ(g_Events[1].advances, 1u);
  EXPECT_TRUE(Get("_global.Plain").IsFunction());  // no dots: a direct member of _global
}

// Two classes are registered before the movie exists, so one SetMovie has to install both, and one
// null SetMovie has to uninstall both.
TEST_F(RegistryTest, SameMovieAgainDoesNothingAndNullUninstallsEveryClass) {
  ActionScriptClass::RegisterClass(MakeDecl("a.One"));
  Ptr_c<PlainDecl> two = MakeDecl("a.Two");
  ActionScriptClass::RegisterClass(two);
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeCurrentMovie();
  ASSERT_EQ(g_Events.size(), 2u);

  ActionScriptClass::SetMovie(movie.GetPtr());
  EXPECT_EQ(g_Events.size(), 2u);
  // One advance for the whole switch, not one per class; the repeated SetMovie has not added a
  // second.
  EXPECT_EQ(movie->GetAdvanceCount(), 1u);

  g_Events.clear();
  ActionScriptClass::SetMovie(nullptr);
  ASSERT_EQ(g_Events.size(), 2u);
  EXPECT_EQ(g_Events[0].what, "uninstalled");
  EXPECT_EQ(g_Events[1].what, "uninstalled");
  EXPECT_FALSE(ActionScriptClass::GetMovie());
  // Uninstalling must drop the constructor, the prototype and the proxy's value, since all three
  // refer into the movie that is being left.
  EXPECT_TRUE(two->GetConstructorValue().IsUndefined());
  EXPECT_TRUE(two->GetPrototypeValue().IsUndefined());
  EXPECT_TRUE(two->GetClassProxy()->GetValue().IsUndefined());
  // Leaving a movie does not advance it: the count is still the 1 from the install.
  EXPECT_EQ(movie->GetAdvanceCount(), 1u);
}

TEST_F(RegistryTest, PathComponentsThatExistAreReused) {
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeCurrentMovie();
  Value utils = Get("_global.com.Utils");  // the movie's own com.Utils.ID32 lives there
  ASSERT_TRUE(utils.IsObject());
  ActionScriptClass::RegisterClass(MakeDecl("com.Utils.Format"));
  // Compares identity. Had registration put a fresh object at com.Utils, this would fail and the
  // movie's own ID32 would be lost with the old one.
  EXPECT_EQ(Get("_global.com.Utils"), utils);
  EXPECT_TRUE(Get("_global.com.Utils.Format").IsFunction());
  EXPECT_TRUE(Get("_global.com.Utils.ID32").IsFunction());

  // Missing components are made once and shared by later classes.
  ActionScriptClass::RegisterClass(MakeDecl("x.y.A"));
  Value y = Get("_global.x.y");
  ActionScriptClass::RegisterClass(MakeDecl("x.y.B"));
  // Registering B must walk through the x.y made for A. Replacing it would drop A, which the next
  // check would show.
  EXPECT_EQ(Get("_global.x.y"), y);
  EXPECT_TRUE(Get("_global.x.y.A").IsFunction());
  EXPECT_TRUE(Get("_global.x.y.B").IsFunction());
}

TEST_F(RegistryTest, PathThroughANonObjectStopsWithAnError) {
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeCurrentMovie();
  // Puts a number where the path "bad.Thing" needs a container object.
  ASSERT_TRUE(ActionScriptClass::SetVariable("_global.bad", Value(3.0)));
  ActionScriptClass::RegisterClass(MakeDecl("bad.Thing"));
  EXPECT_TRUE(m_Log.Contains("\"bad\" of \"bad.Thing\" is not an object"));
  Value bad = Get("_global.bad");
  // The failed registration must leave the obstacle as it was, not replace it with an object to
  // make room for the class.
  EXPECT_TRUE(bad.IsNumber());
}

TEST_F(RegistryTest, ClassSurvivesItsMovieAndLeavesNothingBehind) {
  Ptr_c<PlainDecl> decl = MakeDecl("t.Kept");
  ActionScriptClass::RegisterClass(decl);
  {
    // Uninstalls while the movie is still alive; the block's end then drops the test's reference
    // to it.
    Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeCurrentMovie();
    ActionScriptClass::SetMovie(nullptr);
  }
  // A new movie installs it afresh.
  Scaleform::Ptr<Scaleform::GFx::Movie> next = MakeCurrentMovie();
  EXPECT_TRUE(Get("_global.t.Kept").IsFunction());
  // Empties the registry only. The function already published stays in the movie, so a clean end
  // needs SetMovie(nullptr) first, as the fixture's TearDown does.
  ActionScriptClass::ClearRegisteredClasses();
  EXPECT_TRUE(Get("_global.t.Kept").IsFunction());  // clearing uninstalls nothing
}

TEST_F(RegistryTest, WithoutAMovieTheHelpersLogTheirTexts) {
  Value v(2.0);
  EXPECT_FALSE(ActionScriptClass::GetVariable(&v, "a.b"));
  // A failed read leaves the caller's value alone: v still holds its number.
  EXPECT_TRUE(v.IsNumber());
  EXPECT_FALSE(ActionScriptClass::SetVariable("a.b", Value(true)));
  EXPECT_FALSE(ActionScriptClass::CreateString(&v, "x"));
  EXPECT_FALSE(ActionScriptClass::CreateArray(&v));
  // The object helper has no bool to return, so its failure shows as an undefined value.
  EXPECT_TRUE(ActionScriptClass::CreateObject("flash.geom.Point", 1.0f, 2.0f).IsUndefined());
  std::vector<std::string> texts;
  for (const auto& call : m_Log.Calls()) {
    EXPECT_EQ(call.level, DB_ERROR);
    EXPECT_EQ(call.type, "Scaleform");
    texts.push_back(call.text);
  }
  // Comparing the whole list checks the wording, the order and that each of the five failed calls
  // logged exactly once.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "ActionScriptClass::GetVariable. No SFMovieWrapper pointer to get variable :\"a.b\".\n",
                       "ActionScriptClass::SetVariable. No SFMovieWrapper pointer to set variable :\"a.b\" "
                       "Value:\"true\".\n",
                       "ActionScriptClass::CreateString. No SFMovieWrapper pointer create variable in.\n",
                       "ActionScriptClass::CreateArray. No SFMovieWrapper pointer create variable in.\n",
                       "ActionScriptClass::CreateObject(): Framework clip not loaded.\n",
                   }));

  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeCurrentMovie();
  // Drops the five earlier entries, so the count of 1 below belongs to the SetVariable call alone.
  m_Log.Clear();
  // The movie is there but "missing" is not, and the setter does not create the parents of a path.
  // The value is logged with six decimals, 1.5 as "1.500000".
  EXPECT_FALSE(ActionScriptClass::SetVariable("_global.missing.x", Value(1.5)));
  ASSERT_EQ(m_Log.Calls().size(), 1u);
  EXPECT_EQ(m_Log.Calls()[0].text,
            "ActionScriptClass::SetVariable. The path was not found :\"_global.missing.x\" Value:\"1.500000\".\n");
}

TEST_F(RegistryTest, ValuesAndCallsFormatAsLogTexts) {
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeCurrentMovie();
  Value text, object, array;
  ActionScriptClass::CreateString(&text, "x");
  object = ActionScriptClass::CreateObject(nullptr);
  ActionScriptClass::CreateArray(&array);
  // Kinds without a text of their own print their type number and not their content: the signed
  // and the unsigned 4 give "unknown type: 3" and "unknown type: 4".
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value(), "undefined"},
      {Value::Null(), "NULL"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(2.0), "2.000000"},
      {text, "\"x\""},
      {object, "{[object Object]}"},
      {array, "unknown type: 9"},
      {Value(int32_t(4)), "unknown type: 3"},
      {Value(uint32_t(4)), "unknown type: 4"},
      {Value(u"w"), "unknown type: 7"},
  };
  for (const Case& c : cases) {
    String out;
    ActionScriptClass::FormatValue(out, c.value);
    EXPECT_STREQ(out.GetCString(), c.text);
  }

  // The same String receives each result below, which shows that every call replaces the old text
  // instead of appending to it.
  Value args[] = {text, Value(2.0)};
  String out;
  ActionScriptClass::FormatInvocation(out, String("a.b"), String("F"), args, 2);
  EXPECT_STREQ(out.GetCString(), "a.b.F(\"x\", 2.000000)");
  // The dot stands only between two non-empty parts: an empty path leaves "F()", and an empty
  // function name below leaves "a.b(2.000000)".
  ActionScriptClass::FormatInvocation(out, String(), String("F"), nullptr, 0);
  EXPECT_STREQ(out.GetCString(), "F()");
  ActionScriptClass::FormatInvocation(out, String("a.b"), String(), args + 1, 1);
  EXPECT_STREQ(out.GetCString(), "a.b(2.000000)");
  Ptr_c<PlainDecl> decl = PlainDecl::Create(String("com.X"));
  // The member form takes the path from the class itself, and the class need not be registered for
  // that.
  decl->FormatInvocation(out, String("G"), nullptr, 0);
  EXPECT_STREQ(out.GetCString(), "com.X.G()");
}
