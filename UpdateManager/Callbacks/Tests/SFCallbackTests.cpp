// The callback adapters, driven through the movie's external interface.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CoreGUIToolkit/Scaleform/ObsoleteActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/Tests/BindingFixture.h"
#include "UpdateManager/Callbacks/SFCallback.h"

using Scaleform::GFx::Value;

namespace {

// A free function has no object to note its call in, so this string takes its place. SetUp clears
// it, because the text would otherwise carry over into the next test's comparison.
std::string g_sFreeCalls;
void ReleaseCaptureStandIn() { g_sFreeCalls += "ReleaseCapture()"; }

// A target with a function of each signature the patcher uses; each records its call.
class FakePatcher : public ObsoleteActionScriptClass {
 public:
  // The names given here are the ones the movie must pass. The type of each member pointer picks
  // the argument and result conversions, so changing a signature below changes what its
  // registration does without any edit here. EndMoveWindow takes the form that has no object.
  FakePatcher() {
    SFActionScriptInterface& i = *GetInterface();
    RegisterSFCallback(i, String("GetPatchStarted"), this, &FakePatcher::GetPatchStarted);
    RegisterSFCallback(i, String("GetProgress"), this, &FakePatcher::GetProgress);
    RegisterSFCallback(i, String("GetEULAText"), this, &FakePatcher::GetEULAText);
    RegisterSFCallback(i, String("GetLanguageCount"), this, &FakePatcher::GetLanguageCount);
    RegisterSFCallback(i, String("GetLanguageName"), this, &FakePatcher::GetLanguageName);
    RegisterSFCallback(i, String("SelectLanguage"), this, &FakePatcher::SelectLanguage);
    RegisterSFCallback(i, String("GetDisplayModeWidth"), this, &FakePatcher::GetDisplayModeWidth);
    RegisterSFCallback(i, String("GetOptionInt"), this, &FakePatcher::GetOptionInt);
    RegisterSFCallback(i, String("SetOptionIPoint"), this, &FakePatcher::SetOptionIPoint);
    RegisterSFCallback(i, String("GetOptionBool"), this, &FakePatcher::GetOptionBool);
    RegisterSFCallback(i, String("SetOptionBool"), this, &FakePatcher::SetOptionBool);
    RegisterSFCallback(i, String("SetOptionInt"), this, &FakePatcher::SetOptionInt);
    RegisterSFCallback(i, String("GetOptionString"), this, &FakePatcher::GetOptionString);
    RegisterSFCallback(i, String("SetOptionString"), this, &FakePatcher::SetOptionString);
    RegisterSFCallback(i, String("GetBundleName"), this, &FakePatcher::GetBundleName);
    RegisterSFCallback(i, String("IsBundleSelected"), this, &FakePatcher::IsBundleSelected);
    RegisterSFCallback(i, String("ActivateBundle"), this, &FakePatcher::ActivateBundle);
    RegisterSFCallback(i, String("Cancel"), this, &FakePatcher::Cancel);
    RegisterSFCallback(i, String("ShowExternalURL"), this, &FakePatcher::ShowExternalURL);
    RegisterSFCallback(i, String("MoveWindow"), this, &FakePatcher::MoveWindow);
    RegisterSFCallback(i, String("ValidateRDB"), this, &FakePatcher::ValidateRDB);
    RegisterSFCallback(i, String("GetBannerCount"), this, &FakePatcher::GetBannerCount);
    RegisterSFCallback(i, String("GetBannerDisplayTime"), this, &FakePatcher::GetBannerDisplayTime);
    RegisterSFCallback(i, String("EndMoveWindow"), &ReleaseCaptureStandIn);
    RegisterSFCallback(i, String("Throw"), this, &FakePatcher::Throw);
  }

  // Note returns the type of the value it is given, so the literals matter: 3u below stays
  // unsigned, 2.5f stays a float and -2 shows that the sign survives the trip to the movie.
  bool GetPatchStarted() { return Note("GetPatchStarted()", true); }
  double GetProgress() { return Note("GetProgress()", 0.25); }
  String GetEULAText() { return Note("GetEULAText()", String()); }
  int GetLanguageCount() { return Note("GetLanguageCount()", -2); }
  String GetLanguageName(int n) { return Note("GetLanguageName(" + S(n) + ")", String::Formatted("Lang%d", n)); }
  // A void function drops what Note returns; the 0 is there because Note has to be given some
  // value.
  void SelectLanguage(int n) { Note("SelectLanguage(" + S(n) + ")", 0); }
  int GetDisplayModeWidth(int n) { return Note("GetDisplayModeWidth(" + S(n) + ")", 1024 + n); }
  int GetOptionInt(const String& s) { return Note("GetOptionInt(" + Q(s) + ")", 7); }
  void SetOptionIPoint(const String& s, int x, int y) {
    Note("SetOptionIPoint(" + Q(s) + "," + S(x) + "," + S(y) + ")", 0);
  }
  bool GetOptionBool(const String& s) { return Note("GetOptionBool(" + Q(s) + ")", false); }
  void SetOptionBool(const String& s, bool b) { Note("SetOptionBool(" + Q(s) + "," + S(b) + ")", 0); }
  void SetOptionInt(const String& s, int n) { Note("SetOptionInt(" + Q(s) + "," + S(n) + ")", 0); }
  String GetOptionString(const String& s) { return Note("GetOptionString(" + Q(s) + ")", String("v:") + s); }
  void SetOptionString(const String& a, const String& b) { Note("SetOptionString(" + Q(a) + "," + Q(b) + ")", 0); }
  String GetBundleName(unsigned n) { return Note("GetBundleName(" + S(n) + ")", String::Formatted("Bundle%u", n)); }
  // The result depends on the argument, so a reply of true also proves that the movie's "1"
  // arrived as the number 1.
  bool IsBundleSelected(unsigned n) { return Note("IsBundleSelected(" + S(n) + ")", n == 1); }
  void ActivateBundle(unsigned n, bool b) { Note("ActivateBundle(" + S(n) + "," + S(b) + ")", 0); }
  void Cancel() { Note("Cancel()", 0); }
  void ShowExternalURL(const String& s) { Note("ShowExternalURL(" + Q(s) + ")", 0); }
  void MoveWindow(int x, int y) { Note("MoveWindow(" + S(x) + "," + S(y) + ")", 0); }
  void ValidateRDB(bool b) { Note("ValidateRDB(" + S(b) + ")", 0); }
  unsigned GetBannerCount() { return Note("GetBannerCount()", 3u); }
  float GetBannerDisplayTime(unsigned n) { return Note("GetBannerDisplayTime(" + S(n) + ")", 2.5f); }
  // This one leaves no note, so m_sCalls cannot show that it ran; the test looks for the
  // exception's text in the log instead.
  int Throw() { throw std::runtime_error("disk on fire"); }

  // Calls are appended with no separator, so a test that compares a single call must clear this
  // first. Two calls of Cancel would read "Cancel()Cancel()".
  std::string m_sCalls;

 private:
  template <class V>
  V Note(const std::string& call, V value) {
    m_sCalls += call;
    return value;
  }
  // A bool is promoted to int by std::to_string, which is why the expected calls show true as 1
  // and false as 0, as in "ActivateBundle(2,0)".
  template <class N>
  static std::string S(N n) {
    return std::to_string(n);
  }
  // The quotes keep an empty string visible: a null argument shows up as GetOptionBool('').
  static std::string Q(const String& s) { return "'" + s.AsStdString() + "'"; }
};

// Connects the movie's external calls to the static dispatcher. Nothing is returned here; the
// result travels back through the movie's external interface return value, which CallFromMovie
// reads.
class Forwarder : public Scaleform::GFx::ExternalInterface {
 public:
  void Callback(Scaleform::GFx::Movie* movie, const char* name, const Value* args, unsigned count) override {
    ActionScriptClass::DispatchCall(movie, name, args, count);
  }
};

class CallbackTest : public bindingtest::BindingTest {
 protected:
  // The base fixture is set up before a movie is requested from it, and the assertion ends SetUp
  // before a null movie could be used. The forwarder and the "Patcher" registration must both be
  // in place before a test calls CallFromMovie.
  void SetUp() override {
    BindingTest::SetUp();
    g_sFreeCalls.clear();
    m_pMovie = MakeCurrentMovie();
    ASSERT_TRUE(m_pMovie);
    m_pMovie->SetState(Scaleform::GFx::State_ExternalInterface, m_pForwarder.GetPtr());
    m_pPatcher = Ptr_c<FakePatcher>::Adopt(new FakePatcher());
    ActionScriptClass::RegisterObsoleteClass(String("Patcher"), m_pPatcher);
  }
  void TearDown() override {
    // The class registry is static, so it has to be emptied here or "Patcher" would stay
    // registered after the test. The movie is released before the base fixture is torn down.
    ActionScriptClass::ClearObsoleteClasses();
    m_pPatcher = nullptr;
    m_pMovie = nullptr;
    BindingTest::TearDown();
  }
  // The movie's ExternalInterface.call(function, "Patcher", args...); the text of its result.
  std::string CallFromMovie(const char* function, std::vector<Value> args) {
    // The name comes first because it selects the registered object; the function's own arguments
    // follow it. The vector is a copy, so the caller's row is not changed by the insertion.
    args.insert(args.begin(), Value("Patcher"));
    m_pMovie->CallExternal(function, args.data(), unsigned(args.size()));
    String out;
    // Formatting the result as text lets one string comparison tell the types apart: "\"\"" is an
    // empty string, "undefined" is no result, and a number such as 7 reads "7.000000".
    ActionScriptClass::FormatDispatchValue(out, m_pMovie->GetExternalInterfaceRetVal());
    return out.AsStdString();
  }

  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
  Scaleform::Ptr<Forwarder> m_pForwarder{new Forwarder()};
  Ptr_c<FakePatcher> m_pPatcher;
};

}  // namespace

// One row per signature: the arguments the movie passes, the call the function
// sees and the result the movie reads back.
TEST_F(CallbackTest, EverySignatureConvertsItsArgumentsAndItsResult) {
  struct Case_s {
    const char* function;
    std::vector<Value> args;
    const char* call;
    const char* result;
  };
  // The rows also mix argument types on purpose. A string "3" and a number 3.0 both arrive as 3,
  // true arrives as 1 and gives 1024 + 1 = 1025, and 9.75 is cut to 9 rather than rounded. Null
  // and undefined become empty strings, and surplus arguments are ignored, as with "extra" and the
  // 1.0 passed to Cancel.
  const Case_s cases[] = {
      {"GetPatchStarted", {}, "GetPatchStarted()", "true"},
      {"GetProgress", {}, "GetProgress()", "0.250000"},
      {"GetEULAText", {}, "GetEULAText()", "\"\""},  // empty, not undefined
      {"GetLanguageCount", {}, "GetLanguageCount()", "-2.000000"},
      {"GetLanguageName", {Value("3")}, "GetLanguageName(3)", "\"Lang3\""},
      {"GetLanguageName", {Value(3.0)}, "GetLanguageName(3)", "\"Lang3\""},
      {"SelectLanguage", {Value(2.0), Value("extra")}, "SelectLanguage(2)", "undefined"},
      {"GetDisplayModeWidth", {Value(true)}, "GetDisplayModeWidth(1)", "1025.000000"},
      {"GetOptionInt", {Value("Volume")}, "GetOptionInt('Volume')", "7.000000"},
      {"SetOptionIPoint", {Value("Pos"), Value(3.0), Value("4")}, "SetOptionIPoint('Pos',3,4)", "undefined"},
      {"GetOptionBool", {Value::Null()}, "GetOptionBool('')", "false"},
      {"SetOptionBool", {Value("Full"), Value("1")}, "SetOptionBool('Full',1)", "undefined"},
      {"SetOptionInt", {Value("Volume"), Value(9.75)}, "SetOptionInt('Volume',9)", "undefined"},
      {"GetOptionString", {Value("Name")}, "GetOptionString('Name')", "\"v:Name\""},
      {"SetOptionString", {Value("A"), Value()}, "SetOptionString('A','')", "undefined"},
      {"GetBundleName", {Value(4.0)}, "GetBundleName(4)", "\"Bundle4\""},
      {"IsBundleSelected", {Value("1")}, "IsBundleSelected(1)", "true"},
      {"ActivateBundle", {Value(2.0), Value(0.0)}, "ActivateBundle(2,0)", "undefined"},
      {"Cancel", {Value(1.0)}, "Cancel()", "undefined"},
      {"ShowExternalURL", {Value("https://x/")}, "ShowExternalURL('https://x/')", "undefined"},
      {"MoveWindow", {Value(-5.0), Value(6.0)}, "MoveWindow(-5,6)", "undefined"},
      {"ValidateRDB", {Value(true)}, "ValidateRDB(1)", "undefined"},
      {"GetBannerCount", {}, "GetBannerCount()", "3.000000"},
      {"GetBannerDisplayTime", {Value(0.0)}, "GetBannerDisplayTime(0)", "2.500000"},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.function);
    // Without this, each row would be compared with its own call plus those of the rows before it.
    m_pPatcher->m_sCalls.clear();
    EXPECT_EQ(CallFromMovie(c.function, c.args), c.result);
    EXPECT_EQ(m_pPatcher->m_sCalls, c.call);
  }
  // None of the conversions above, including those from null, undefined and surplus arguments, may
  // write to the log.
  EXPECT_TRUE(m_Log.Calls().empty());
}

TEST_F(CallbackTest, AdaptersNeedTheirFunctionsArgumentCount) {
  struct Case_s {
    const char* function;
    int32_t wanted;
  };
  const Case_s cases[] = {{"Cancel", 0}, {"GetLanguageName", 1}, {"MoveWindow", 2}, {"SetOptionIPoint", 3}};
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.function);
    // The wanted count covers the function's own parameters; the leading "Patcher" is not part of
    // it.
    EXPECT_EQ(m_pPatcher->GetInterface()->GetCallback(String(c.function))->m_nNumArgs, c.wanted);
  }
  // Two arguments for a function of three: it must not run at all, so the record stays empty and
  // the movie reads undefined. Too many arguments are accepted in the test above, too few are
  // refused.
  EXPECT_EQ(CallFromMovie("SetOptionIPoint", {Value("Pos"), Value(1.0)}), "undefined");
  EXPECT_EQ(m_pPatcher->m_sCalls, "");
  EXPECT_TRUE(m_Log.Contains("Wanted 3 args"));
}

TEST_F(CallbackTest, AFreeFunctionIsCalledWithoutTheObject) {
  // The call is still addressed to "Patcher", since that object's interface holds the
  // registration, but the function itself receives nothing.
  EXPECT_EQ(CallFromMovie("EndMoveWindow", {}), "undefined");
  EXPECT_EQ(g_sFreeCalls, "ReleaseCapture()");
}

TEST_F(CallbackTest, RegisteringANameAgainReleasesTheOldCallback) {
  Ptr_c<SFCallbackBase> pOld = m_pPatcher->GetInterface()->GetCallback(String("GetBannerCount"));
  // One reference belongs to the interface and one to pOld. This must hold before the new
  // registration, or the drop to 1 below would prove nothing.
  ASSERT_EQ(pOld->GetPtrCount(), 2);
  // GetLanguageCount answers -2 where GetBannerCount answers 3, so the result shows which function
  // the name now reaches.
  RegisterSFCallback(*m_pPatcher->GetInterface(), String("GetBannerCount"), m_pPatcher.Get(),
                     &FakePatcher::GetLanguageCount);
  EXPECT_EQ(pOld->GetPtrCount(), 1);  // only this test holds it now
  EXPECT_EQ(CallFromMovie("GetBannerCount", {}), "-2.000000");
  EXPECT_EQ(m_pPatcher->m_sCalls, "GetLanguageCount()");
}

TEST_F(CallbackTest, AThrowingFunctionIsCaughtAndLoggedAndSetsNoResult) {
  // An earlier result is planted so that reading undefined afterwards proves it did not survive
  // the failed call. On a fresh movie the check could pass by accident.
  m_pMovie->SetExternalInterfaceRetVal(Value(1.0));
  EXPECT_EQ(CallFromMovie("Throw", {}), "undefined");
  EXPECT_TRUE(m_Log.Contains("disk on fire"));
  EXPECT_EQ(GetThisThreadEmitGuardPtr(), nullptr);             // the emission's guard was popped
  EXPECT_EQ(CallFromMovie("GetBannerCount", {}), "3.000000");  // later calls still work
}

// A plain signal target whose slots die with it.
class Helper : public SignalTarget {
 public:
  int Count() { return 5; }
  void Poke() { ++m_nPokes; }
  int m_nPokes = 0;
};

TEST_F(CallbackTest, ADestroyedTargetIsNotCalledAndAValueFunctionReportsTheMissingSlot) {
  // This test calls the callbacks directly instead of going through the movie's dispatch, so it
  // can see what Call returns. The null argument pointer goes with functions that take no
  // arguments.
  Ptr_c<SFActionScriptInterface> pInterface = Ptr_c<SFActionScriptInterface>::Adopt(new SFActionScriptInterface());
  // A raw pointer, because the test has to choose the moment of destruction, between two calls of
  // the same callback.
  auto* pHelper = new Helper();
  auto pCount = RegisterSFCallback(*pInterface, String("Count"), pHelper, &Helper::Count);
  auto pPoke = RegisterSFCallback(*pInterface, String("Poke"), pHelper, &Helper::Poke);
  EXPECT_TRUE(pCount->Call(m_pMovie.GetPtr(), nullptr));
  EXPECT_EQ(m_pMovie->GetExternalInterfaceRetVal().GetNumber(), 5.0);
  delete pHelper;
  EXPECT_TRUE(pCount->m_Signal.IsEmpty());

  // The first call left 5 in the movie. Resetting it makes the later check meaningful: a failed
  // call must not store a value.
  m_pMovie->SetExternalInterfaceRetVal(Value());
  // With no slot left there is nothing to produce the int, so the call fails and logs one error.
  // Poke below has no result to produce and therefore succeeds with an empty signal.
  EXPECT_FALSE(pCount->Call(m_pMovie.GetPtr(), nullptr));
  EXPECT_TRUE(m_pMovie->GetExternalInterfaceRetVal().IsUndefined());
  std::vector<testsupport::LogCall_s> calls = m_Log.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, DB_ERROR);
  EXPECT_EQ(calls[0].text, "SFCallbackBase::Call. The callback failed: pure virtual call to VFConnector\n");

  EXPECT_TRUE(pPoke->Call(m_pMovie.GetPtr(), nullptr));  // void: nothing to do, nothing logged
  EXPECT_EQ(m_Log.Calls().size(), 1u);
}
