// Function objects (argument conversion, nesting, dead declarations, methods on
// the wrong `this`) and the shared lifetime of script objects and engine objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BindingFixture.h"
#include "CoreGUIToolkit/Scaleform/ASMemberProxy.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClassDecl.h"
#include "TestSupport/RecordingPrintBackend.h"

using Scaleform::GFx::Value;
using Params = Scaleform::GFx::FunctionHandler::Params;

namespace {

// Counts its live instances, so a test can tell at which step an object is destroyed: when a
// pointer is released, when the script collects garbage, or when the movie dies. TearDown expects
// the count to be back at 0.
class TestObject : public ActionScriptObject<PtrTarget_c> {
 public:
  explicit TestObject(const String& name) : m_sName(name) { ++s_nLive; }
  ~TestObject() override { --s_nLive; }
  String GetName() const { return m_sName; }
  void SetName(const String& name) { m_sName = name; }
  static int s_nLive;

 private:
  String m_sName;
};
int TestObject::s_nLive = 0;

// An engine class with no count of its own: MaybePtrTarget carries it.
struct PlainEngine {
  PlainEngine() { ++s_nLive; }
  ~PlainEngine() { --s_nLive; }
  static int s_nLive;
};
int PlainEngine::s_nLive = 0;

// The suffix shows the converted bool and the prefix the converted text, so one returned string
// checks both arguments.
String Join(const String& text, bool flag) { return text + (flag ? "+" : "-"); }

// The call's arguments live only during the call: what Rest saw is copied.
bool g_bRestNull = false;
Value g_FirstRest;
// The first String parameter takes the first argument and is not part of rest: a call with three
// arguments returns 2, and one with a single argument returns 0.
double Rest(const String&, const SFVarArgs& rest) {
  g_bRestNull = rest.m_pArgs == nullptr;
  g_FirstRest = rest.m_nCount > 0 ? rest.m_pArgs[0] : Value();
  return rest.m_nCount;
}

// Holds addresses of parameters that are gone once the calls return. They may be compared
// afterwards but not dereferenced.
std::vector<const Params*> g_Seen;
void Inner() { g_Seen.push_back(SFFunctionObjectBase::s_pCurrentCallParams); }
void Outer() {
  g_Seen.push_back(SFFunctionObjectBase::s_pCurrentCallParams);
  // Goes through the movie instead of calling Inner directly, so that a second function object
  // runs, with parameters of its own, while the first call is still open.
  ActionScriptClass::GetMovie()->Invoke("_global.test.Obj.Inner", nullptr, nullptr, 0);
  g_Seen.push_back(SFFunctionObjectBase::s_pCurrentCallParams);
}

// SetUp registers test.Obj and then makes the current movie, in which the helpers create objects
// and strings. Objects come from New, static functions run through CallStatic, and Native leads
// from a script object back to its C++ object.
class FunctionTest : public bindingtest::BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    m_pDecl = ActionScriptClassDecl<TestObject>::Create(String("test.Obj"));
    m_pDecl->SetConstructor<const String&>();
    m_pDecl->AddMethod("GetName", &TestObject::GetName);
    m_pDecl->AddMethod("SetName", &TestObject::SetName);
    m_pDecl->AddStaticFunction("Join", &Join);
    m_pDecl->AddStaticFunction("Rest", &Rest);
    m_pDecl->AddStaticFunction("Inner", &Inner);
    m_pDecl->AddStaticFunction("Outer", &Outer);
    ActionScriptClass::RegisterClass(m_pDecl);
    m_pMovie = MakeCurrentMovie();
    ASSERT_TRUE(m_pMovie);
  }
  void TearDown() override {
    // This global outlives the fixture. It is emptied while the movie is still there, since the
    // value it copied may belong to that movie.
    g_FirstRest.SetUndefined();
    m_pDecl = nullptr;
    BindingTest::TearDown();
    m_pMovie = Scaleform::Ptr<Scaleform::GFx::Movie>();  // its death frees what the script still holds
    // Checked only after the movie is released: an object left in a script cycle, or not collected
    // yet, may live until then.
    EXPECT_EQ(TestObject::s_nLive, 0);
  }
  Value Str(const char* text) {
    Value v;
    ActionScriptClass::CreateString(&v, text);
    return v;
  }
  // The result of CreateObject is not checked here. Callers that need the native object test what
  // Native returns.
  Value New(const char* name) {
    Value out, arg = Str(name);
    m_pMovie->CreateObject(&out, "test.Obj", &arg, 1);
    return out;
  }
  // Static functions are members of the constructor value, so the call is made on that and not on
  // an instance.
  Value CallStatic(const char* name, const Value* args, unsigned count) {
    Value ctor = m_pDecl->GetConstructorValue(), result;
    EXPECT_TRUE(ctor.Invoke(name, &result, args, count));
    return result;
  }
  // Gives null when there is no user data and also when the user data is of another class, because
  // dynamic_cast covers both.
  static TestObject* Native(const Value& object) { return dynamic_cast<TestObject*>(object.GetUserData()); }

  Ptr_c<ActionScriptClassDecl<TestObject>> m_pDecl;
  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
};

}  // namespace

TEST_F(FunctionTest, ArgumentsAreConvertedWithoutCheckingTheirCount) {
  Value args[] = {Str("x"), Value(true), Value(99.0)};
  Value three[] = {Value(3.0), Value(true)};
  // A missing argument ends up as empty text or false: no arguments give "-", and "x" alone gives
  // "x-". The surplus 99.0 changes nothing, and the Number 3.0 in the String position becomes
  // "3.000000" before the "+" for true.
  struct Case {
    const char* name;
    const Value* args;
    unsigned count;
    const char* result;
  } cases[] = {
      {"none", nullptr, 0, "-"},
      {"missing bool", args, 1, "x-"},
      {"exact", args, 2, "x+"},
      {"surplus", args, 3, "x+"},
      {"Number for String", three, 2, "3.000000+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value result = CallStatic("Join", c.args, c.count);
    ASSERT_TRUE(result.IsString());
    EXPECT_STREQ(result.GetString(), c.result);
  }

  // Holds the number of arguments passed, the count Rest should report and the first value it
  // should see. With 3 passed, args[0] fills the String, so rest is 2 and starts at args + 1. With
  // 0 or 1 passed, the count stays 0 and the pointer must be null.
  struct Rest_s {
    unsigned count;
    double rest;
    const Value* first;
  } rests[] = {{0, 0, nullptr}, {1, 0, nullptr}, {3, 2, args + 1}};
  for (const Rest_s& r : rests) {
    SCOPED_TRACE(r.count);
    Value result = CallStatic("Rest", args, r.count);
    EXPECT_EQ(result.GetNumber(), r.rest);
    EXPECT_EQ(g_bRestNull, r.first == nullptr);
    EXPECT_TRUE(g_FirstRest == (r.first ? *r.first : Value()));
  }
}

TEST_F(FunctionTest, NestedCallsSeeTheirOwnParameters) {
  g_Seen.clear();
  EXPECT_EQ(SFFunctionObjectBase::s_pCurrentCallParams, nullptr);
  CallStatic("Outer", nullptr, 0);
  // The order is Outer before the nested call, Inner, then Outer after it. Entry 1 must differ
  // from entry 0 because both calls are open at once. Entry 2 equals entry 0 only if the nested
  // call put the outer pointer back, and after the outermost call the pointer is null again.
  ASSERT_EQ(g_Seen.size(), 3u);
  EXPECT_NE(g_Seen[0], nullptr);
  EXPECT_NE(g_Seen[1], nullptr);
  EXPECT_NE(g_Seen[1], g_Seen[0]);
  EXPECT_EQ(g_Seen[2], g_Seen[0]);
  EXPECT_EQ(SFFunctionObjectBase::s_pCurrentCallParams, nullptr);
}

TEST_F(FunctionTest, MethodsRunOnTheBoundObjectOnly) {
  Value object = New("first");
  Value result, number(3.0);
  ASSERT_TRUE(object.Invoke("GetName", &result));
  EXPECT_STREQ(result.GetString(), "first");
  // The Number is converted for the String parameter with six decimals, hence "3.000000" in the
  // next check. No result is wanted, so the result pointer is null.
  ASSERT_TRUE(object.Invoke("SetName", nullptr, &number, 1));
  EXPECT_STREQ(Native(object)->GetName().GetCString(), "3.000000");

  // The prototype and a plain object carry no TestObject: logged, result undefined.
  Value prototype = m_pDecl->GetPrototypeValue();
  Value plain = ActionScriptClass::CreateObject(nullptr), getName;
  // The same function object is taken from the prototype and stored on a plain object, so only its
  // `this` differs between the calls.
  ASSERT_TRUE(prototype.GetMember("GetName", &getName));
  plain.SetMember("GetName", getName);
  for (Value* self : {&prototype, &plain}) {
    m_Log.Clear();
    // Preset to a Number, so that the undefined found below must have been written by the call.
    // Invoke still returns true: the function was found and run, although no native method was
    // reached.
    result = Value(1.0);
    ASSERT_TRUE(self->Invoke("GetName", &result));
    EXPECT_TRUE(result.IsUndefined());
    EXPECT_TRUE(m_Log.Contains("\"GetName\" called on an object without a native object of test.Obj"));
  }
}

TEST_F(FunctionTest, ConstructorRunsWithoutItsDeclaration) {
  Scaleform::Ptr<SFFunctionObjectBase> ctor;
  {
    // This local pointer is the only owner of the declaration. The constructor object made from it
    // does not keep it alive, so LockDeclaration fails once the block ends.
    Ptr_c<ActionScriptClassDecl<TestObject>> decl = ActionScriptClassDecl<TestObject>::Create(String("dead.Obj"));
    ctor = Scaleform::Ptr<SFFunctionObjectBase>(new SFConstructorObject<TestObject, const String&>(decl));
  }
  EXPECT_FALSE(ctor->LockDeclaration());
  Value function;
  m_pMovie->CreateFunction(&function, ctor.GetPtr());
  ASSERT_TRUE(ActionScriptClass::SetVariable("_global.DeadObj", function));
  Value object, arg = Str("orphan");
  ASSERT_TRUE(m_pMovie->CreateObject(&object, "DeadObj", &arg, 1));
  TestObject* native = Native(object);
  ASSERT_NE(native, nullptr);
  EXPECT_STREQ(native->GetName().GetCString(), "orphan");
  EXPECT_FALSE(native->GetTarget());
  // The single reference is the one held for the script object. The missing declaration costs the
  // object its target but not its binding to the script.
  EXPECT_EQ(native->GetManagedPtrCount(), 1);

  // A bound object links to its live declaration.
  Value live = New("live");
  // The cast to the base class makes both sides pointers of the same type.
  EXPECT_EQ(Native(live)->GetTarget().Get(), static_cast<ActionScriptClass*>(m_pDecl.Get()));
}

TEST_F(FunctionTest, ObjectHeldOnlyByTheScriptIsFreedOnCollection) {
  {
    Value object = New("cycle");
    object.SetMember("self", object);  // counting alone cannot free it
    TestObject* native = Native(object);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->GetManagedPtrCount(), 1);
    EXPECT_TRUE(native->IsBound());
  }
  // The block's Value is gone, but the member "self" still refers to its own object, so the native
  // object lives until the collection.
  EXPECT_EQ(TestObject::s_nLive, 1);
  m_pMovie->ForceCollectGarbage();
  EXPECT_EQ(TestObject::s_nLive, 0);
}

TEST_F(FunctionTest, HeldPtrKeepsTheScriptObjectAndReleasingItDropsOnlyTheStrongValue) {
  Ptr_c<TestObject> held;
  TestObject* native = nullptr;
  {
    Value object = New("held");
    object.SetMember("self", object);
    native = Native(object);
    held = Ptr_c<TestObject>(native);
    // One reference belongs to the script object and one to held.
    EXPECT_EQ(native->GetManagedPtrCount(), 2);
  }
  // No Value outside the cycle refers to the script object now. It survives because the native
  // object, while the engine holds it, keeps a strong value of it.
  m_pMovie->ForceCollectGarbage();
  ASSERT_EQ(TestObject::s_nLive, 1);
  Value scriptObject = held->GetValue();
  ASSERT_TRUE(scriptObject.IsObject());
  EXPECT_TRUE(scriptObject.HasMember("self"));  // the script object is alive
  // This local Value would itself keep the script object alive through the last collection, so it
  // has to go before held is released.
  scriptObject.SetUndefined();

  held = nullptr;
  EXPECT_EQ(TestObject::s_nLive, 1);
  // The raw pointer is still valid: the script object's own reference keeps the native object
  // until the next collection.
  EXPECT_EQ(native->GetManagedPtrCount(), 1);
  EXPECT_TRUE(native->GetValue().IsObject());  // found through the user data, not held
  m_pMovie->ForceCollectGarbage();
  EXPECT_EQ(TestObject::s_nLive, 0);
}

TEST_F(FunctionTest, EngineReferenceOutlivesTheScriptObject) {
  Ptr_c<TestObject> held;
  {
    Value object = New("outlives");
    held = Ptr_c<TestObject>(Native(object));
  }
  m_pMovie = Scaleform::Ptr<Scaleform::GFx::Movie>();
  ActionScriptClass::SetMovie(nullptr);  // the movie goes: its objects die
  EXPECT_EQ(TestObject::s_nLive, 1);
  EXPECT_FALSE(held->IsBound());
  // The script object's reference went with the movie, and held is the only one left. Releasing it
  // destroys the object at once, with no collection.
  EXPECT_EQ(held->GetManagedPtrCount(), 1);
  EXPECT_TRUE(held->GetValue().IsUndefined());
  held = nullptr;
  EXPECT_EQ(TestObject::s_nLive, 0);
}

TEST_F(FunctionTest, WrapperBindsToAGivenScriptObject) {
  testsupport::AssertRecorder_c asserts;
  Value plain = ActionScriptClass::CreateObject(nullptr);
  auto* wrapper = new ActionScriptObject<PtrTarget_c>(ASBindToValue, plain);
  // Adopt takes over the reference that the new object starts with instead of adding one. Together
  // with the script object's reference that makes the 2 checked below.
  Ptr_c<ActionScriptObject<PtrTarget_c>> held = Ptr_c<ActionScriptObject<PtrTarget_c>>::Adopt(wrapper);
  EXPECT_EQ(plain.GetUserData(), static_cast<Scaleform::GFx::ASUserData*>(wrapper));
  EXPECT_TRUE(wrapper->IsBound());
  EXPECT_EQ(wrapper->GetManagedPtrCount(), 2);
  // A bound wrapper keeps its script object: the call raises an assert, which the recorder
  // catches, and GetValue still returns plain.
  wrapper->SetValue(Value(1.0));  // refused
  EXPECT_TRUE(asserts.Contains("may not be replaced"));
  EXPECT_EQ(wrapper->GetValue(), plain);
  held = nullptr;
  EXPECT_EQ(wrapper->GetManagedPtrCount(), 1);
  plain.SetUndefined();  // the script object dies and frees the wrapper (checked by the leak checker)

  Value other = ActionScriptClass::CreateObject(nullptr);
  // The cycle keeps the script object alive after other is cleared, so the wrapper's death can be
  // tied to the collection.
  other.SetMember("self", other);
  {
    Ptr_c<ActionScriptObject<PlainEngine>> engine =
        Ptr_c<ActionScriptObject<PlainEngine>>::Adopt(new ActionScriptObject<PlainEngine>(ASBindToValue, other));
    EXPECT_EQ(PlainEngine::s_nLive, 1);
    EXPECT_EQ(engine->GetManagedPtrCount(), 2);
  }
  other.SetUndefined();
  EXPECT_EQ(PlainEngine::s_nLive, 1);  // the script object still lives, in its cycle
  m_pMovie->ForceCollectGarbage();
  EXPECT_EQ(PlainEngine::s_nLive, 0);

  // A value of no object kind binds nothing: engine references alone count.
  Ptr_c<ActionScriptObject<PlainEngine>> unbound =
      Ptr_c<ActionScriptObject<PlainEngine>>::Adopt(new ActionScriptObject<PlainEngine>(ASBindToValue, Value(1.0)));
  EXPECT_FALSE(unbound->IsBound());
  EXPECT_EQ(unbound->GetManagedPtrCount(), 1);
  // No script object shares this wrapper, so the release alone destroys it.
  unbound = nullptr;
  EXPECT_EQ(PlainEngine::s_nLive, 0);
}

TEST_F(FunctionTest, MemberAndSignalProxiesReachTheOwnersScriptObject) {
  Value object = New("owner");
  TestObject* native = Native(object);
  ASDataMemberProxy<String> label;
  label.Bind("label", native);
  // The path is the name of the owner's class, a dot and the member's name.
  EXPECT_STREQ(label.GetPath().GetCString(), "test.Obj.label");
  // Assigning to the proxy writes the member of the script object. The value is therefore read
  // back through object and not through the proxy.
  label = String("hello");
  Value member;
  ASSERT_TRUE(object.GetMember("label", &member));
  EXPECT_STREQ(member.GetString(), "hello");

  // The signal has to be in the member before the proxy is used, because the proxy looks it up
  // there.
  ASSERT_TRUE(object.SetMember("Changed", ActionScriptClass::CreateObject("com.Utils.Signal")));
  ASSERT_TRUE(ActionScriptClass::SetVariable("_global.seen", Value()));
  ASSERT_TRUE(ActionScriptClass::SetVariable("_global.listenerThis", ActionScriptClass::CreateObject(nullptr)));
  ASSignalProxy<void, Value> changed;
  changed.Bind("Changed", native);
  Value signal;
  ASSERT_TRUE(changed.GetMember(&signal));
  EXPECT_TRUE(signal.IsObject());
  changed.Emit(Value(5.0));  // no listeners: a call that does nothing

  ASDataMemberProxy<int> unbound;
  unbound = 3;  // no owner: nothing happens
  EXPECT_STREQ(unbound.GetPath().GetCString(), "");
}
