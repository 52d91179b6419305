// The script settings class: what the movie's scripts see of the settings
// registry, which changes emit "SignalChanged" and in what order, deleted
// entries, and changes made on other threads reaching the script on the main
// thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BindingFixture.h"
#include "ClipFixture.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASDistributedValue.h"
#include "CoreUtils/DistributedValue.h"
#include "TestSupport/RecordingPrintBackend.h"

using Scaleform::GFx::Value;

namespace {

const char k_szClass[] = "com.GameInterface.DistributedValueBase";

// A script listener connected to the "SignalChanged" of the objects under
// test: records the argument of every emit and the thread it ran on.
class Listener : public Scaleform::GFx::FunctionHandler {
 public:
  void Call(const Params& p) override {
    m_cArgs.push_back(p.ArgCount == 1 ? p.pArgs[0] : Value());
    m_cThreads.push_back(std::this_thread::get_id());
  }
  std::vector<Value> m_cArgs;
  std::vector<std::thread::id> m_cThreads;
};

class DValueTest : public bindingtest::BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    asc::ASDistributedValue::RegisterClass();
    m_pMovie = MakeCurrentMovie();
    ASSERT_TRUE(m_pMovie);
    m_Class = Get("_global.com.GameInterface.DistributedValueBase");
    ASSERT_TRUE(m_Class.IsObject());
    m_pMovie->CreateFunction(&m_ListenerFn, m_pListener.GetPtr());
    for (const char* name : {"dvX", "dvY", "dvNew"}) DistributedValue_c::DeleteVariable(String(name));
  }
  void TearDown() override {
    asc::ASDistributedValue::DispatchChanges();
    ClearEmits();  // the recorded arguments hold the objects
    m_A.SetUndefined();
    m_B.SetUndefined();
    m_ListenerFn.SetUndefined();
    m_pMovie->ForceCollectGarbage();
    m_Class.SetUndefined();
    for (const char* name : {"dvX", "dvY", "dvNew"}) DistributedValue_c::DeleteVariable(String(name));
    BindingTest::TearDown();
    m_pMovie = Scaleform::Ptr<Scaleform::GFx::Movie>();
  }

 public:  // for the cases of the tables
  Value Str(const char* text) {
    Value v;
    ActionScriptClass::CreateString(&v, text);
    return v;
  }
  // A DistributedValueBase on `name` whose "SignalChanged" reaches the listener.
  Value New(const char* name) {
    Value out, arg = Str(name);
    EXPECT_TRUE(m_pMovie->CreateObject(&out, k_szClass, &arg, 1));
    Value signal;
    if (out.GetMember("SignalChanged", &signal) && signal.IsObject()) {
      EXPECT_TRUE(signal.Invoke("Connect", nullptr, &m_ListenerFn, 1));
    }
    return out;
  }
  static Value Call(Value& object, const char* method, std::vector<Value> args = {}) {
    Value result(123.0);
    EXPECT_TRUE(object.Invoke(method, &result, args.data(), unsigned(args.size())));
    return result;
  }
  Value Static(const char* function, std::vector<Value> args = {}) { return Call(m_Class, function, args); }
  void SetD(const char* name, double value) { Static("SetDValue", {Str(name), Value(value)}); }
  static void SetRange(const char* name, const Variant* min, const Variant* max) {
    DistributedValue_c::EditEntry(String(name), [&](DistributedValueEntry_t& e) {
      e.m_bHasMin = min != nullptr;
      e.m_bHasMax = max != nullptr;
      if (min) e.m_Min = *min;
      if (max) e.m_Max = *max;
    });
  }
  // The emits so far as "A"/"B" per argument, "?" for anything else.
  std::string Emits() const {
    std::string out;
    for (const Value& arg : m_pListener->m_cArgs) out += arg == m_A ? 'A' : arg == m_B ? 'B' : '?';
    return out;
  }
  void ClearEmits() {
    m_pListener->m_cArgs.clear();
    m_pListener->m_cThreads.clear();
  }

  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
  Value m_Class;
  Scaleform::Ptr<Listener> m_pListener{new Listener()};
  Value m_ListenerFn;
  Value m_A, m_B;  // the objects under test
};

// Changes from other threads; run under ThreadSanitizer.
class DValueThreadTest : public DValueTest {};

struct EmitCase_s {
  const char* m_pzName;
  std::function<void(DValueTest&)> m_fnArrange;  // emits here are not counted
  std::function<void(DValueTest&)> m_fnAct;
  const char* m_pzEmits;  // expected emits of the act, in order
};

class DValueEmitTest : public DValueTest {
 public:
  void Run(const EmitCase_s& c) {
    SCOPED_TRACE(c.m_pzName);
    c.m_fnArrange(*this);
    ClearEmits();
    c.m_fnAct(*this);
    EXPECT_EQ(Emits(), c.m_pzEmits);
    for (const Value& arg : m_pListener->m_cArgs) EXPECT_TRUE(arg.IsObject());
    ClearEmits();
    m_A.SetUndefined();
    m_B.SetUndefined();
    m_pMovie->ForceCollectGarbage();
    for (const char* name : {"dvX", "dvY", "dvNew"}) DistributedValue_c::DeleteVariable(String(name));
  }
};

}  // namespace

TEST_F(DValueEmitTest, WhichChangesEmitSignalChangedAndInWhatOrder) {
  const Variant k_Min(0.0), k_Max(10.0);
  const EmitCase_s k_Cases[] = {
      {"empty name: a local value emits once with the object", [](DValueTest& t) { t.m_A = t.New(""); },
       [](DValueTest& t) { t.Call(t.m_A, "SetValue", {Value(5.0)}); }, "A"},
      {"empty name: the same local value again emits nothing",
       [](DValueTest& t) {
         t.m_A = t.New("");
         t.Call(t.m_A, "SetValue", {Value(5.0)});
       },
       [](DValueTest& t) { t.Call(t.m_A, "SetValue", {Value(5.0)}); }, ""},
      {"two observers are told in the order they began observing",
       [](DValueTest& t) {
         t.Static("AddVariable", {t.Str("dvX"), Value(1.0), Value(true)});
         t.m_B = t.New("dvX");
         t.m_A = t.New("dvX");
       },
       [](DValueTest& t) { t.SetD("dvX", 2.0); }, "BA"},
      {"SetValue of a named object changes the setting for every observer",
       [](DValueTest& t) {
         t.m_A = t.New("dvX");
         t.m_B = t.New("dvX");
       },
       [](DValueTest& t) { t.Call(t.m_B, "SetValue", {Value(7.0)}); }, "AB"},
      {"a value equal to the stored one after clamping emits nothing",
       [&](DValueTest& t) {
         t.Static("AddVariable", {t.Str("dvX"), Value(10.0), Value(true)});
         SetRange("dvX", &k_Min, &k_Max);
         t.m_A = t.New("dvX");
       },
       [](DValueTest& t) { t.SetD("dvX", 99.0); }, ""},
      {"AddVariable on an existing name emits nothing",
       [](DValueTest& t) {
         t.Static("AddVariable", {t.Str("dvX"), Value(1.0), Value(true)});
         t.m_A = t.New("dvX");
       },
       [](DValueTest& t) {
         t.Static("AddVariable", {t.Str("dvX"), Value(2.0), Value(false)});
       },
       ""},
      {"ObserveAll: a change of any name emits",
       [](DValueTest& t) {
         t.Static("AddVariable", {t.Str("dvY"), Value(1.0), Value(true)});
         t.m_A = t.New("dvX");
         t.Call(t.m_A, "ObserveAll");
       },
       [](DValueTest& t) { t.SetD("dvY", 2.0); }, "A"},
      {"ForgetAll: only the object's own names emit",
       [](DValueTest& t) {
         t.Static("AddVariable", {t.Str("dvY"), Value(1.0), Value(true)});
         t.m_A = t.New("dvX");
         t.Call(t.m_A, "ObserveAll");
         t.Call(t.m_A, "ForgetAll");
       },
       [](DValueTest& t) {
         t.SetD("dvY", 2.0);
         t.SetD("dvX", 3.0);
       },
       "A"},
      {"SetName: the old name goes quiet, the new one emits",
       [](DValueTest& t) {
         t.Static("AddVariable", {t.Str("dvY"), Value(1.0), Value(true)});
         t.m_A = t.New("dvX");
         t.Call(t.m_A, "SetName", {t.Str("dvY")});
       },
       [](DValueTest& t) {
         t.SetD("dvX", 5.0);
         t.SetD("dvY", 5.0);
       },
       "A"},
      {"Observe adds a name, Forget removes it",
       [](DValueTest& t) {
         t.m_A = t.New("");
         t.Call(t.m_A, "Observe", {t.Str("dvX")});
         t.Call(t.m_A, "Observe", {t.Str("dvY")});
         t.Call(t.m_A, "Forget", {t.Str("dvY")});
       },
       [](DValueTest& t) {
         t.SetD("dvX", 5.0);
         t.SetD("dvY", 5.0);
       },
       "A"},
  };
  for (const EmitCase_s& c : k_Cases) Run(c);
}

TEST_F(DValueTest, ValuesCategoriesAndRangesAsTheScriptReadsThem) {
  // An unknown name given to the constructor is made with category 4.
  m_A = New("dvX");
  EXPECT_EQ(Static("DoesVariableExist", {Str("dvX")}), Value(true));
  EXPECT_EQ(Static("GetVariableCategory", {Str("dvX")}), Value(4.0));
  EXPECT_TRUE(Static("GetDValue", {Str("dvX")}).IsUndefined());
  EXPECT_EQ(Call(m_A, "GetName").GetString(), std::string("dvX"));
  // AddVariable makes category 0.
  Static("AddVariable", {Str("dvNew"), Value(3.0), Value(true)});
  EXPECT_EQ(Static("GetVariableCategory", {Str("dvNew")}), Value(0.0));
  EXPECT_EQ(Static("GetDValue", {Str("dvNew")}), Value(3.0));

  // Out of range is stored clamped; the range reads back as [min, max].
  const Variant k_Min(0.0), k_Max(10.0);
  SetRange("dvNew", &k_Min, &k_Max);
  SetD("dvNew", 42.0);
  EXPECT_EQ(Static("GetDValue", {Str("dvNew")}), Value(10.0));
  Value range = Static("GetMinMaxValues", {Str("dvNew")});
  ASSERT_TRUE(range.IsArray());
  ASSERT_EQ(range.GetArraySize(), 2u);
  Value lo, hi;
  range.GetElement(0, &lo);
  range.GetElement(1, &hi);
  EXPECT_EQ(lo, Value(0.0));
  EXPECT_EQ(hi, Value(10.0));
  // Only a maximum: [undefined, max]; an unknown name: [undefined, undefined].
  SetRange("dvNew", nullptr, &k_Max);
  range = Static("GetMinMaxValues", {Str("dvNew")});
  range.GetElement(0, &lo);
  range.GetElement(1, &hi);
  EXPECT_TRUE(lo.IsUndefined());
  EXPECT_EQ(hi, Value(10.0));
  range = Static("GetMinMaxValues", {Str("dvMissing")});
  ASSERT_EQ(range.GetArraySize(), 2u);
  range.GetElement(0, &lo);
  range.GetElement(1, &hi);
  EXPECT_TRUE(lo.IsUndefined() && hi.IsUndefined());

  // Defaults, and the answers for an unknown name.
  Static("SetDefaultDValue", {Str("dvNew"), Value(4.0)});
  EXPECT_EQ(Static("GetDefaultDValue", {Str("dvNew")}), Value(4.0));
  Static("SetDefaultDValue", {Str("dvMissing"), Value(4.0)});
  Static("SetDValue", {Str("dvMissing"), Value(4.0)});
  EXPECT_TRUE(Static("GetDefaultDValue", {Str("dvMissing")}).IsUndefined());
  EXPECT_EQ(Static("GetVariableCategory", {Str("dvMissing")}), Value(4.0));
  EXPECT_EQ(Static("DoesVariableExist", {Str("dvMissing")}), Value(false));
  EXPECT_EQ(Static("DeleteVariable", {Str("dvMissing")}), Value(false));

  // GetValue of a named object is the setting; the local value starts false.
  m_B = New("dvNew");
  EXPECT_EQ(Call(m_B, "GetValue"), Value(10.0));
  Value local = New("");
  EXPECT_EQ(Call(local, "GetValue"), Value(false));
}

TEST_F(DValueTest, DeletedEntryLeavesNoObserverBehind) {
  testsupport::AssertRecorder_c asserts;
  Static("AddVariable", {Str("dvX"), Value(1.0), Value(true)});
  m_A = New("dvX");
  m_B = New("dvX");
  EXPECT_EQ(Static("DeleteVariable", {Str("dvX")}), Value(true));
  EXPECT_EQ(Static("DoesVariableExist", {Str("dvX")}), Value(false));
  // Nothing is told of a missing name, and the observers read no entry.
  SetD("dvX", 2.0);
  EXPECT_TRUE(Call(m_A, "GetValue").IsUndefined());
  // A new entry of the name does not list the old observers.
  Static("AddVariable", {Str("dvX"), Value(1.0), Value(true)});
  SetD("dvX", 3.0);
  EXPECT_EQ(Emits(), "");
  // Forgetting reports the missing target; SetName observes afresh.
  Call(m_A, "Forget", {Str("dvX")});
  EXPECT_TRUE(asserts.Contains("Could not find target 'dvX' in target"));
  Call(m_B, "SetName", {Str("dvX")});
  SetD("dvX", 4.0);
  EXPECT_EQ(Emits(), "B");
  // Destroying both observers touches no freed entry (run under ASan).
  ClearEmits();
  m_A.SetUndefined();
  m_B.SetUndefined();
  m_pMovie->ForceCollectGarbage();
  SetD("dvX", 5.0);
  EXPECT_EQ(Emits(), "");
}

TEST_F(DValueTest, WithoutAMovieTheSignalIsUndefinedAndEmitsDoNothing) {
  Value object, arg = Str("dvX");
  ActionScriptClass::SetMovie(nullptr);
  m_Log.m_nMinLevel = 0;
  ASSERT_TRUE(m_pMovie->CreateObject(&object, k_szClass, &arg, 1));
  EXPECT_TRUE(m_Log.Contains("ActionScriptClass::CreateObject(): Framework clip not loaded.\n"));
  Value signal(1.0);
  object.GetMember("SignalChanged", &signal);
  EXPECT_TRUE(signal.IsUndefined());
  Call(object, "SetValue", {Value(2.0)});
  EXPECT_EQ(DistributedValue_c::GetDValue(String("dvX")), Variant(2.0));
}

// A change made on another thread reaches the script only through the dispatch
// on the main thread, once per object however often it changed.
TEST_F(DValueThreadTest, ChangeReachesTheScriptOnlyOnTheMainThread) {
  Static("AddVariable", {Str("dvX"), Value(0.0), Value(true)});
  m_A = New("dvX");
  m_B = New("dvX");
  std::thread worker([] {
    for (int i = 1; i <= 50; ++i) DistributedValue_c::SetDValue(String("dvX"), Variant(double(i)));
  });
  // The main thread keeps dispatching while the worker changes the value.
  while (DistributedValue_c::GetDValue(String("dvX")) != Variant(50.0)) asc::ASDistributedValue::DispatchChanges();
  worker.join();
  asc::ASDistributedValue::DispatchChanges();
  EXPECT_FALSE(asc::ASDistributedValue::DispatchChanges());
  ASSERT_FALSE(m_pListener->m_cThreads.empty());
  for (std::thread::id id : m_pListener->m_cThreads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(Call(m_A, "GetValue"), Value(50.0));

  // Many changes before one dispatch: one emit per object, in queue order.
  ClearEmits();
  std::thread([] {
    for (int i = 0; i < 5; ++i) DistributedValue_c::SetDValue(String("dvX"), Variant(100.0 + i));
  }).join();
  EXPECT_EQ(Emits(), "");
  EXPECT_TRUE(asc::ASDistributedValue::DispatchChanges());
  EXPECT_EQ(Emits(), "AB");

  // An object that dies while queued is skipped.
  ClearEmits();
  std::thread([] { DistributedValue_c::SetDValue(String("dvX"), Variant(1.0)); }).join();
  m_A.SetUndefined();
  m_pMovie->ForceCollectGarbage();
  asc::ASDistributedValue::DispatchChanges();
  EXPECT_EQ(Emits(), "B");
}

// Objects made and destroyed while another thread keeps changing their setting.
TEST_F(DValueThreadTest, ObjectDestroyedWhileAnotherThreadChangesItsValue) {
  Static("AddVariable", {Str("dvX"), Value(0.0), Value(true)});
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int i = 0; !stop; ++i) DistributedValue_c::SetDValue(String("dvX"), Variant(double(i % 1000)));
  });
  for (int round = 0; round < 200; ++round) {
    Value object = New("dvX");
    asc::ASDistributedValue::DispatchChanges();
    object.SetUndefined();
    m_pMovie->ForceCollectGarbage();
  }
  stop = true;
  worker.join();
  asc::ASDistributedValue::DispatchChanges();
  for (std::thread::id id : m_pListener->m_cThreads) EXPECT_EQ(id, std::this_thread::get_id());
}

// The clip manager's advance emits the queued changes before the movies advance.
namespace {
class DValueClipTest : public cliptest::ClipTest {};
}  // namespace

TEST_F(DValueClipTest, SettingsChangedOnAnotherThreadAreEmittedByTheNextAdvance) {
  ASSERT_TRUE(m_pManager->LoadMovie(String("GUIFramework.swf")));
  asc::ASDistributedValue::RegisterClass();
  DistributedValue_c::DeleteVariable(String("dvAdvance"));
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = ActionScriptClass::GetMovie();
  ASSERT_TRUE(movie);
  Value object, arg, signal, listener;
  ActionScriptClass::CreateString(&arg, "dvAdvance");
  ASSERT_TRUE(movie->CreateObject(&object, k_szClass, &arg, 1));
  Scaleform::Ptr<Listener> pListener(new Listener());
  movie->CreateFunction(&listener, pListener.GetPtr());
  ASSERT_TRUE(object.GetMember("SignalChanged", &signal));
  ASSERT_TRUE(signal.Invoke("Connect", nullptr, &listener, 1));
  std::thread([] { DistributedValue_c::SetDValue(String("dvAdvance"), Variant(true)); }).join();
  EXPECT_TRUE(pListener->m_cArgs.empty());
  Frame();
  ASSERT_EQ(pListener->m_cArgs.size(), 1u);
  EXPECT_EQ(pListener->m_cArgs[0], object);
  pListener->m_cArgs.clear();
  object.SetUndefined();
  signal.SetUndefined();
  movie->ForceCollectGarbage();
  DistributedValue_c::DeleteVariable(String("dvAdvance"));
}
