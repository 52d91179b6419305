// The script weak-pointer class: deaths of backed and unbacked targets, the
// death queue and its dispatch, and the WeakPtr's own binding.
#include <gtest/gtest.h>

#include "BindingFixture.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASFormat.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASWeakPtr.h"
#include "TestSupport/RecordingPrintBackend.h"

using Scaleform::GFx::Value;

namespace {

// "OnObjectDied" as the movie's script would supply it: counts its calls and
// checks that it was handed the WeakPtr itself.
class OnObjectDied : public Scaleform::GFx::FunctionHandler {
 public:
  void Call(const Params& p) override {
    ++m_nCalls;
    m_bSelf = p.ArgCount == 1 && p.pThis != nullptr && p.pArgs[0] == *p.pThis;
  }
  int m_nCalls = 0;
  bool m_bSelf = false;
};

// User data that no script class put there.
class ForeignData : public Scaleform::GFx::ASUserData {
 public:
  void OnDestroy(Scaleform::GFx::Movie*, void*) override {}
};

class WeakPtrTest : public bindingtest::BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    asc::ASWeakPtr::RegisterClass();
    asc::ASFormat::RegisterClass();
    m_pMovie = MakeCurrentMovie();
    ASSERT_TRUE(m_pMovie);
    m_pMovie->CreateFunction(&m_OnDied, m_pHandler.GetPtr());
  }
  void TearDown() override {
    m_OnDied.SetUndefined();
    while (asc::ASWeakPtr::DispatchObjectDied()) {
    }
    BindingTest::TearDown();
    m_pMovie = Scaleform::Ptr<Scaleform::GFx::Movie>();
  }
  // A WeakPtr on `target` that answers "OnObjectDied".
  Value NewWeakPtr(const Value& target) {
    Value out;
    EXPECT_TRUE(m_pMovie->CreateObject(&out, "com.Utils.WeakPtr", &target, 1));
    out.SetMember("OnObjectDied", m_OnDied);
    return out;
  }
  static Value Get(Value& weak) {
    Value result(1.0);
    EXPECT_TRUE(weak.Invoke("Get", &result));
    return result;
  }
  static void Set(Value& weak, const Value& target) { EXPECT_TRUE(weak.Invoke("Set", nullptr, &target, 1)); }
  Value Plain() { return ActionScriptClass::CreateObject(nullptr); }

  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
  Scaleform::Ptr<OnObjectDied> m_pHandler{new OnObjectDied()};
  Value m_OnDied;
};

}  // namespace

TEST_F(WeakPtrTest, UnbackedTargetIsWrappedAndItsDeathReportedOnTheNextDispatch) {
  Value target = Plain();
  Value weak = NewWeakPtr(target);
  // The WeakPtr keeps its own binding; the wrapper went to the target.
  auto* native = dynamic_cast<asc::ASWeakPtr*>(weak.GetUserData());
  ASSERT_NE(native, nullptr);
  ASSERT_NE(target.GetUserData(), nullptr);
  EXPECT_NE(target.GetUserData(), weak.GetUserData());
  EXPECT_EQ(Get(weak), target);

  EXPECT_FALSE(asc::ASWeakPtr::DispatchObjectDied());
  target.SetUndefined();  // the last reference: the script object dies
  EXPECT_TRUE(native->IsInDeathQueue());
  EXPECT_EQ(m_pHandler->m_nCalls, 0);  // told only by the dispatch
  EXPECT_TRUE(asc::ASWeakPtr::DispatchObjectDied());
  EXPECT_EQ(m_pHandler->m_nCalls, 1);
  EXPECT_TRUE(m_pHandler->m_bSelf);
  EXPECT_TRUE(Get(weak).IsUndefined());
  EXPECT_FALSE(asc::ASWeakPtr::DispatchObjectDied());

  // A target freed by the collector is reported the same way.
  Value cycle = Plain();
  cycle.SetMember("self", cycle);
  Set(weak, cycle);
  cycle.SetUndefined();
  m_pMovie->ForceCollectGarbage();
  EXPECT_TRUE(asc::ASWeakPtr::DispatchObjectDied());
  EXPECT_EQ(m_pHandler->m_nCalls, 2);
}

TEST_F(WeakPtrTest, BackedTargetIsWatchedThroughItsOwnEngineObject) {
  Value format, text;
  ActionScriptClass::CreateString(&text, "x");
  ASSERT_TRUE(m_pMovie->CreateObject(&format, "com.Utils.Format", &text, 1));
  Scaleform::GFx::ASUserData* engine = format.GetUserData();
  Value weak = NewWeakPtr(format);
  EXPECT_EQ(format.GetUserData(), engine);
  EXPECT_EQ(Get(weak), format);
  format.SetUndefined();
  EXPECT_TRUE(asc::ASWeakPtr::DispatchObjectDied());
  EXPECT_EQ(m_pHandler->m_nCalls, 1);
}

TEST_F(WeakPtrTest, NonObjectsEmptyTheWeakPtr) {
  for (const Value& empty : {Value(5.0), Value(), Value::Null(), Value(true)}) {
    Value target = Plain();
    Value weak = NewWeakPtr(target);
    Set(weak, empty);
    EXPECT_TRUE(Get(weak).IsUndefined());
    target.SetUndefined();
    EXPECT_FALSE(asc::ASWeakPtr::DispatchObjectDied());
  }
  EXPECT_EQ(m_pHandler->m_nCalls, 0);
}

TEST_F(WeakPtrTest, QueueEntriesAreToldOnceAndDroppedWhenGoneOrStale) {
  // Two deaths before one dispatch: one call.
  Value first = Plain(), second = Plain();
  Value weak = NewWeakPtr(first);
  first.SetUndefined();
  Set(weak, second);
  second.SetUndefined();
  EXPECT_TRUE(asc::ASWeakPtr::DispatchObjectDied());
  EXPECT_EQ(m_pHandler->m_nCalls, 1);

  // A queued WeakPtr destroyed before the dispatch leaves the queue.
  Value kept = Plain(), lost = Plain();
  Value keptWeak = NewWeakPtr(kept), lostWeak = NewWeakPtr(lost);
  kept.SetUndefined();
  lost.SetUndefined();
  lostWeak.SetUndefined();  // its script object dies, and with it the WeakPtr
  EXPECT_TRUE(asc::ASWeakPtr::DispatchObjectDied());
  EXPECT_EQ(m_pHandler->m_nCalls, 2);

  // Without "OnObjectDied" the entry is dropped silently.
  Value mute = Plain(), muteWeak;
  ASSERT_TRUE(m_pMovie->CreateObject(&muteWeak, "com.Utils.WeakPtr", &mute, 1));
  mute.SetUndefined();
  EXPECT_TRUE(asc::ASWeakPtr::DispatchObjectDied());
  EXPECT_EQ(m_pHandler->m_nCalls, 2);

  // Set under one movie, dispatched under another: dropped.
  Value stale = Plain();
  Value staleWeak = NewWeakPtr(stale);
  Scaleform::Ptr<Scaleform::GFx::Movie> other = MakeMovie();
  ActionScriptClass::SetMovie(other.GetPtr());
  stale.SetUndefined();
  EXPECT_TRUE(asc::ASWeakPtr::DispatchObjectDied());
  EXPECT_EQ(m_pHandler->m_nCalls, 2);
  EXPECT_FALSE(asc::ASWeakPtr::DispatchObjectDied());
  ActionScriptClass::SetMovie(m_pMovie.GetPtr());
}

TEST_F(WeakPtrTest, ForeignUserDataIsReportedAndChangesNothing) {
  testsupport::AssertRecorder_c asserts;
  Value target = Plain();
  Value weak = NewWeakPtr(target);
  Value foreign = Plain();
  foreign.SetUserData(Scaleform::Ptr<ForeignData>(new ForeignData()).GetPtr());
  Set(weak, foreign);
  EXPECT_TRUE(asserts.Contains("wrapperObj != NULL"));
  EXPECT_EQ(Get(weak), target);  // still armed on the earlier target
}
