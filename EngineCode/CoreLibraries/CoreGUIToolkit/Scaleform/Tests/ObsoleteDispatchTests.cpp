// The name-based external-interface route: the class registry, dispatch and its log texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BindingFixture.h"
#include "CoreGUIToolkit/Scaleform/ObsoleteActionScriptClass.h"

using Scaleform::GFx::Value;

namespace {

// Records each call: its name and the text of the arguments it needs.
class FakeCallback : public SFCallbackBase {
 public:
  // The call list and the destroyed flag belong to the test and are only pointed to, so both must
  // outlive the callback. The flag may be null when a test does not follow the callback's
  // lifetime.
  FakeCallback(int32_t nNumArgs, std::vector<std::string>* pCalls, const char* name, bool* pDestroyed = nullptr)
      : SFCallbackBase(nNumArgs), m_pCalls(pCalls), m_sName(name), m_pDestroyed(pDestroyed) {}
  ~FakeCallback() override {
    if (m_pDestroyed) *m_pDestroyed = true;
  }
  // Reads only the m_nNumArgs values the callback asked for, so surplus arguments never show up in
  // the record. A string is recorded with its quotes, as in OneArg "3". The hook runs last, after
  // the call has been recorded.
  bool Call(Scaleform::GFx::Movie*, const Value* args) override {
    std::string text = m_sName;
    for (int32_t i = 0; i < m_nNumArgs; ++i) {
      String value;
      ActionScriptClass::FormatDispatchValue(value, args[i]);
      text += " " + value.AsStdString();
    }
    m_pCalls->push_back(text);
    if (m_OnCall) m_OnCall();
    return true;
  }
  // Optional action run from inside the call, used to change the registry while a dispatch is
  // still under way.
  std::function<void()> m_OnCall;

 private:
  std::vector<std::string>* m_pCalls;
  std::string m_sName;
  bool* m_pDestroyed;
};

class DispatchTest : public bindingtest::BindingTest {
 protected:
  // Each test starts with the class "Patcher" registered, holding NoArgs, which wants no argument,
  // and OneArg, which wants one.
  void SetUp() override {
    BindingTest::SetUp();
    m_pPatcher = Ptr_c<ObsoleteActionScriptClass>::Adopt(new ObsoleteActionScriptClass());
    Add(m_pPatcher, "NoArgs", 0);
    Add(m_pPatcher, "OneArg", 1);
    ActionScriptClass::RegisterObsoleteClass(String("Patcher"), m_pPatcher);
  }
  void TearDown() override {
    // The registry is static and outlives the fixture. Left registered, its callbacks would keep
    // pointing at this fixture's m_Calls after it is gone.
    ActionScriptClass::ClearObsoleteClasses();
    BindingTest::TearDown();
  }
  // The class's interface takes over the callback's reference. The raw pointer returned is valid
  // only as long as the interface keeps the callback.
  FakeCallback* Add(const Ptr_c<ObsoleteActionScriptClass>& pClass, const char* name, int32_t nNumArgs,
                    bool* pDestroyed = nullptr) {
    auto* pCallback = new FakeCallback(nNumArgs, &m_Calls, name, pDestroyed);
    pClass->GetInterface()->SetCallback(String(name), Ptr_c<SFCallbackBase>::Adopt(pCallback));
    return pCallback;
  }
  // Takes the arguments by value so that data() gives a pointer the dispatcher can use, and passes
  // a null movie because FakeCallback ignores it. The first argument is the class name.
  bool Dispatch(const char* function, std::vector<Value> args) {
    return ActionScriptClass::DispatchCall(nullptr, function, args.data(), unsigned(args.size()));
  }
  // Expects exactly one logged line, at ERROR level and of type "Scaleform", and returns its text.
  // The early return keeps a test without any log line from indexing an empty vector.
  std::string OnlyError() {
    std::vector<testsupport::LogCall_s> calls = m_Log.Calls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return "";
    EXPECT_EQ(calls[0].level, DB_ERROR);
    EXPECT_EQ(calls[0].type, "Scaleform");
    return calls[0].text;
  }

  Ptr_c<ObsoleteActionScriptClass> m_pPatcher;
  std::vector<std::string> m_Calls;
};

}  // namespace

TEST_F(DispatchTest, ClassNameOnlyRunsACallbackWithoutArgumentsAndRefusesOneThatWantsOne) {
  // The class name is not counted as an argument, so this call has zero arguments, which is enough
  // for NoArgs and one too few for OneArg.
  EXPECT_TRUE(Dispatch("NoArgs", {Value("Patcher")}));
  EXPECT_EQ(m_Calls, std::vector<std::string>{"NoArgs"});
  EXPECT_TRUE(m_Log.Calls().empty());

  EXPECT_FALSE(Dispatch("OneArg", {Value("Patcher")}));
  EXPECT_EQ(m_Calls.size(), 1u);
  EXPECT_EQ(OnlyError(),
            "SFActionScriptInterface::Callback. Method found in class, but the number of arguments did not match! "
            "Wanted 1 args. Function:Patcher.OneArg() \n");
}

TEST_F(DispatchTest, SurplusArgumentsAreIgnoredAndTheCallbackSeesThoseAfterTheClassName) {
  // Three arguments follow the class name but OneArg wants one: it gets "3", and 7.0 and true are
  // dropped without an error. Only too few arguments are refused.
  EXPECT_TRUE(Dispatch("OneArg", {Value("Patcher"), Value("3"), Value(7.0), Value(true)}));
  EXPECT_EQ(m_Calls, std::vector<std::string>{"OneArg \"3\""});
}

// Every refusal runs nothing and logs one ERROR line with the call text.
TEST_F(DispatchTest, RefusalsLogTheirExactTexts) {
  struct Case_s {
    const char* name;
    const char* function;
    std::vector<Value> args;
    const char* log;
  };
  // The texts are compared character for character, including the space and newline at the end.
  // "undefined" takes the place of a class or function name that cannot be read. A first argument
  // of the wrong kind is left out of the argument list, so the values 1 and 2 give only "(
  // 2.000000 )".
  const Case_s cases[] = {
      {"no arguments",
       "NoArgs",
       {},
       "ActionScriptClass::DispatchCall. Zero arguments passed. Function: undefined.NoArgs() \n"},
      {"number as class name",
       "NoArgs",
       {Value(1.0), Value(2.0)},
       "ActionScriptClass::DispatchCall. First param is not a string classname! Funtion: undefined.NoArgs( 2.000000 ) "
       "\n"},
      {"unknown class",
       "NoArgs",
       {Value("Launcher")},
       "ActionScriptClass::DispatchCall. Class Launcher not registered! Function: Launcher.NoArgs() \n"},
      {"unknown function",
       "Nope",
       {Value("Patcher"), Value(1.0)},
       "SFActionScriptInterface::Callback. Method not found in class! Funtion:Patcher.Nope( 1.000000 ) \n"},
      {"null function name",
       nullptr,
       {Value("Patcher")},
       "SFActionScriptInterface::Callback. Method not found in class! Funtion:Patcher.undefined() \n"},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // OnlyError expects a single line, so the line from the case before has to go first.
    m_Log.Clear();
    EXPECT_FALSE(Dispatch(c.function, c.args));
    EXPECT_EQ(OnlyError(), c.log);
  }
  EXPECT_TRUE(m_Calls.empty());
}

TEST_F(DispatchTest, ADispatchedCallIsLoggedAtInfo1) {
  // Lowers the threshold so that the INFO1 line is recorded. The arguments are logged in full
  // although NoArgs takes none of them.
  m_Log.m_nMinLevel = DB_INFO0;
  EXPECT_TRUE(Dispatch("NoArgs", {Value("Patcher"), Value(2.0), Value(3.0)}));
  std::vector<testsupport::LogCall_s> calls = m_Log.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, DB_INFO1);
  EXPECT_EQ(calls[0].text, "ActionScriptClass::DispatchCall. Funtion: Patcher.NoArgs( 2.000000 ,3.000000 ) \n");
}

TEST_F(DispatchTest, ValueTextsByKind) {
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = MakeCurrentMovie();
  ASSERT_TRUE(movie);
  Value object = ActionScriptClass::CreateObject(nullptr);
  Value text;
  ActionScriptClass::CreateString(&text, "a b");
  struct Case_s {
    Value value;
    const char* text;
  };
  // For a kind without a text of its own the number is the type code, not the value: the signed 3
  // gives "unknown type: 3" while the unsigned 3 gives "unknown type: 4".
  const Case_s cases[] = {
      {Value(), "undefined"},
      {Value::Null(), "NULL"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-0.5), "-0.500000"},
      {text, "\"a b\""},
      {Value(""), "\"\""},
      {Value(int32_t(3)), "unknown type: 3"},
      {Value(uint32_t(3)), "unknown type: 4"},
      {Value(u"w"), "unknown type: 7"},
      {object, "unknown type: 8"},
  };
  for (const Case_s& c : cases) {
    // Starts with text in the target to show that formatting replaces it and does not append.
    String out("stale");
    ActionScriptClass::FormatDispatchValue(out, c.value);
    EXPECT_EQ(out.AsStdString(), c.text);
  }
}

TEST_F(DispatchTest, RegisteringASecondClassUnderANameReplacesAndReleasesTheFirst) {
  bool bFirstDestroyed = false;
  Add(m_pPatcher, "Only", 0, &bFirstDestroyed);
  Ptr_c<ObsoleteActionScriptClass> pSecond = Ptr_c<ObsoleteActionScriptClass>::Adopt(new ObsoleteActionScriptClass());
  Add(pSecond, "Other", 0);
  m_pPatcher = nullptr;  // the registry holds the only reference now
  EXPECT_FALSE(bFirstDestroyed);

  // Replacing the entry drops the registry's reference, which was the last one, so the first class
  // and its callbacks are destroyed during this call.
  ActionScriptClass::RegisterObsoleteClass(String("Patcher"), pSecond);
  EXPECT_TRUE(bFirstDestroyed);
  EXPECT_EQ(ActionScriptClass::GetObsoleteClass(String("Patcher")).Get(), pSecond.Get());
  // Nothing of the old class is merged into the new one: "Only" is no longer found under the same
  // class name.
  EXPECT_FALSE(Dispatch("Only", {Value("Patcher")}));
  EXPECT_TRUE(Dispatch("Other", {Value("Patcher")}));
  EXPECT_EQ(m_Calls, std::vector<std::string>{"Other"});

  EXPECT_TRUE(ActionScriptClass::UnregisterObsoleteClass(String("Patcher")));
  // The second removal finds no entry and reports that with false.
  EXPECT_FALSE(ActionScriptClass::UnregisterObsoleteClass(String("Patcher")));
  EXPECT_FALSE(ActionScriptClass::GetObsoleteClass(String("Patcher")));
}

TEST_F(DispatchTest, ACallbackMayUnregisterItsOwnClass) {
  bool bDestroyed = false;
  FakeCallback* pCallback = Add(m_pPatcher, "Close", 0, &bDestroyed);
  // The callback empties the registry while it is itself running, and with m_pPatcher cleared the
  // registry held the last lasting reference. The dispatcher must hold one of its own until the
  // call returns, or the callback and this running function object would be destroyed under it.
  pCallback->m_OnCall = [] { ActionScriptClass::ClearObsoleteClasses(); };
  m_pPatcher = nullptr;
  EXPECT_TRUE(Dispatch("Close", {Value("Patcher")}));
  EXPECT_TRUE(bDestroyed);  // released once the call returned
  EXPECT_FALSE(ActionScriptClass::GetObsoleteClass(String("Patcher")));
}

TEST_F(DispatchTest, DumpListsClassesAndFunctionsInNameOrder) {
  Ptr_c<ObsoleteActionScriptClass> pOther = Ptr_c<ObsoleteActionScriptClass>::Adopt(new ObsoleteActionScriptClass());
  // Registered after "Patcher" but expected before it, which shows that the dump sorts by name. A
  // class without functions still prints its heading and the blank line.
  ActionScriptClass::RegisterObsoleteClass(String("Launcher"), pOther);
  String out;
  ActionScriptClass::DumpObsoleteClasses(out);
  EXPECT_EQ(out.AsStdString(),
            " Class: 'Launcher' \n"
            "\n"
            " Class: 'Patcher' \n"
            "    Patcher.NoArgs' \n"
            "    Patcher.OneArg' \n"
            "\n");
}
