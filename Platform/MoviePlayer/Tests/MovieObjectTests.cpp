// Conformance of the player's script values, objects, paths, collection and states.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MovieFixtures.h"
#include "Platform/MoviePlayer/Movie.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace MoviePlayer_n;
using namespace MoviePlayer_n::GFx;

namespace {

// Checks the script side of the player: variable paths, members, prototypes, object lifetime,
// value texts, calls and states. The fixture serves its movies from memory; a test calls Make for
// a running movie and works on it through Value handles. RecordingFunction is a native function
// that keeps what it was called with, and CountingUserData counts the deaths of the objects it is
// attached to. Tests declare the movie before the Values they take from it, so that those Values
// are gone before the movie is.
class MovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pOpener = Ptr<movietest::MemoryFileOpener>(new movietest::MemoryFileOpener());
    m_pOpener->m_Files["test.swf"] = movietest::TestMovieXML();
    m_pOpener->m_Files["GUIFramework.swf"] = movietest::FrameworkXML();
    m_Loader.SetState(State_FileOpener, m_pOpener.GetPtr());
  }
  Ptr<Movie> Make(const char* name = "test.swf") {
    Ptr<MovieDef> def = m_Loader.CreateMovie(name, Loader::LoadWaitFrame1);
    return def ? def->CreateInstance(MemoryParams()) : Ptr<Movie>();
  }
  // Declared first, hence destroyed last, so its lifetime covers the teardown of the opener and
  // the loader.
  testsupport::RecordingPrintBackend_c m_Log;
  Ptr<movietest::MemoryFileOpener> m_pOpener;
  Loader m_Loader;
};

// Records calls; returns its first argument.
class RecordingFunction : public FunctionHandler {
 public:
  // Copies `this` and the arguments into its own Values, so a test can look at them after the
  // call. Each call overwrites the record of the one before; m_nCalls alone adds up. Without
  // arguments *p.pRetVal is left as it was.
  void Call(const Params& p) override {
    ++m_nCalls;
    m_This = *p.pThis;
    m_Args.assign(p.pArgs, p.pArgs + p.ArgCount);
    m_pUserData = p.pUserData;
    if (p.ArgCount > 0) *p.pRetVal = p.pArgs[0];
  }
  int m_nCalls = 0;
  Value m_This;
  std::vector<Value> m_Args;
  void* m_pUserData = nullptr;
};

class CountingUserData : public ASUserData {
 public:
  // The counter belongs to the test and has to outlive the object this is attached to, since
  // OnDestroy writes through the pointer.
  explicit CountingUserData(int* deaths) : m_pDeaths(deaths) {}
  void OnDestroy(Movie*, void*) override { ++*m_pDeaths; }
  int* m_pDeaths;
};

}  // namespace

TEST_F(MovieTest, DottedPathsResolveAsTheTableSays) {
  Ptr<Movie> movie = Make();
  ASSERT_TRUE(movie);
  Value obj;
  movie->CreateObject(&obj);
  ASSERT_TRUE(movie->SetVariable("_global.a", obj));
  ASSERT_TRUE(movie->SetVariable("_global.a.b", Value(3.0)));
  ASSERT_TRUE(movie->SetVariable("rootValue", Value(7.0)));
  // NAN marks paths that lead to an object: for those just the lookup is checked. It takes the
  // isnan test below, because NaN compares unequal even to itself.
  struct Case {
    const char* path;
    bool found;
    double number;  // checked when found and not NaN
  } cases[] = {
      {"_global.a.b", true, 3.0},
      {"a.b", true, 3.0},        // a bare first name falls back to _global
      {"rootValue", true, 7.0},  // set on the root
      {"_level0.rootValue", true, 7.0},
      {"this.rootValue", true, 7.0},
      {"_root.rootValue", true, 7.0},
      {"_global.rootValue", false, 0},
      {"_global.a.missing", false, 0},
      {"_global.a.b.c", false, 0},  // a member of a number
      {"_global..a", false, 0},
      {"", false, 0},
      {"_global.test.SignalStatus.m_Listeners", true, NAN},
      {"_global.flash.geom.Point.prototype", true, NAN},
  };
  for (const Case& c : cases) {
    Value v;
    EXPECT_EQ(movie->GetVariable(&v, c.path), c.found) << c.path;
    if (c.found && !std::isnan(c.number)) {
      EXPECT_EQ(v.GetNumber(), c.number) << c.path;
    }
  }
  // SetVariable creates the last name of a path but not a missing holder on the way to it.
  EXPECT_FALSE(movie->SetVariable("_global.nothere.x", Value(1.0)));
  EXPECT_FALSE(movie->SetVariable("_global", Value(1.0)));

  // The test owns the reference that `new` gives and hands it back at the end, after its last look
  // at m_This and m_pUserData.
  RecordingFunction* fn = new RecordingFunction();
  Value f;
  movie->CreateFunction(&f, fn, &m_Log);
  ASSERT_TRUE(movie->SetVariable("_global.a.F", f));
  Value arg(5.0), result;
  ASSERT_TRUE(movie->Invoke("_global.a.F", &result, &arg, 1));
  EXPECT_EQ(result.GetNumber(), 5.0);
  Value a;
  movie->GetVariable(&a, "_global.a");
  EXPECT_TRUE(fn->m_This == a) << "the holder is `this`";
  EXPECT_EQ(fn->m_pUserData, &m_Log);
  EXPECT_FALSE(movie->Invoke("_global.a.b", &result, nullptr, 0)) << "not a function";
  fn->Release();
}

TEST_F(MovieTest, MembersKeepInsertionOrder) {
  Ptr<Movie> movie = Make();
  Value obj;
  movie->CreateObject(&obj);
  // The names are out of alphabetical order, so sorted storage would show up as alpha beta mid
  // zeta. The deletion leaves zeta alpha beta, and the new mid follows.
  for (const char* name : {"zeta", "alpha", "mid", "beta"}) obj.SetMember(name, Value(1.0));
  obj.SetMember("alpha", Value(2.0));  // keeps its place
  obj.DeleteMember("mid");
  obj.SetMember("mid", Value(3.0));  // goes to the end
  struct Names : Value::ObjectInterface::ObjVisitor {
    void Visit(const char* name, const Value&) override { m_Names += std::string(name) + " "; }
    std::string m_Names;
  } visitor;
  obj.VisitMembers(&visitor);
  EXPECT_EQ(visitor.m_Names, "zeta alpha beta mid ");
}

TEST_F(MovieTest, NewLinksThePrototypeAndRunsTheConstructor) {
  Ptr<Movie> movie = Make();
  // Point takes the first two numbers, Rectangle all four as x 1, y 2, width 10 and height 20;
  // hence the bottom of 2 + 20 = 22 further down.
  Value args[4] = {Value(1.0), Value(2.0), Value(10.0), Value(20.0)};
  Value point, rect, plain;
  ASSERT_TRUE(movie->CreateObject(&point, "flash.geom.Point", args, 2));
  ASSERT_TRUE(movie->CreateObject(&rect, "flash.geom.Rectangle", args, 4));
  movie->CreateObject(&plain);
  Value x, y;
  point.GetMember("x", &x);
  point.GetMember("y", &y);
  EXPECT_EQ(x.GetNumber(), 1.0);
  EXPECT_EQ(y.GetNumber(), 2.0);

  Value pointProto, objectProto, isProto;
  movie->GetVariable(&pointProto, "flash.geom.Point.prototype");
  movie->GetVariable(&objectProto, "_global.Object.prototype");
  ASSERT_TRUE(pointProto.Invoke("isPrototypeOf", &isProto, &point, 1));
  EXPECT_TRUE(isProto.GetBool());
  // isProto is still true from the call above, so the false expected here must have been written
  // by this call.
  pointProto.Invoke("isPrototypeOf", &isProto, &rect, 1);
  EXPECT_FALSE(isProto.GetBool());
  pointProto.Invoke("isPrototypeOf", &isProto, &plain, 1);
  EXPECT_FALSE(isProto.GetBool());
  objectProto.Invoke("isPrototypeOf", &isProto, &point, 1);
  EXPECT_TRUE(isProto.GetBool()) << "through the chain";

  Value left, bottom;
  EXPECT_FALSE(rect.HasMember("left")) << "left is a getter";
  // The getter is stored as a function under the name __get__left and has to be invoked by that
  // name.
  ASSERT_TRUE(rect.Invoke("__get__left", &left));
  ASSERT_TRUE(rect.Invoke("__get__bottom", &bottom));
  EXPECT_EQ(left.GetNumber(), 1.0);
  EXPECT_EQ(bottom.GetNumber(), 22.0);

  Value archive, dictionary;
  movie->CreateObject(&archive, "com.Utils.Archive");
  EXPECT_TRUE(archive.GetMember("m_Dictionary", &dictionary) && dictionary.IsObject());
  Value none;
  // An unknown class does not fall back to a plain object: the call fails and `none` stays
  // undefined.
  EXPECT_FALSE(movie->CreateObject(&none, "com.Utils.Missing"));
  EXPECT_TRUE(none.IsUndefined());
}

TEST_F(MovieTest, UserDataIsToldOnceWhenItsObjectDies) {
  Ptr<Movie> movie = Make();
  int deaths = 0;
  {
    Value obj;
    movie->CreateObject(&obj);
    obj.SetMember("self", obj);  // a cycle: counting alone never frees it
    // The test keeps its own reference until the Release at the end of the block, so that it can
    // still question `data` after the object has died.
    CountingUserData* data = new CountingUserData(&deaths);
    obj.SetUserData(data);
    Value last;
    ASSERT_TRUE(data->GetLastObjectValue(&last));
    EXPECT_TRUE(last == obj);
    // `last` holds the object as any other Value would; left set, it would keep the object alive
    // and the count at 0.
    last.SetUndefined();

    movie->ForceCollectGarbage();
    EXPECT_EQ(deaths, 0) << "held by the program";
    Value copy = obj;
    obj.SetUndefined();
    movie->ForceCollectGarbage();
    EXPECT_EQ(deaths, 0) << "a copy still holds it";
    // The self member still counts as a reference, so it takes the collector to find the object
    // unreachable.
    copy.SetUndefined();
    EXPECT_EQ(deaths, 0) << "only the cycle holds it now";
    movie->ForceCollectGarbage();
    EXPECT_EQ(deaths, 1);
    EXPECT_FALSE(data->GetLastObjectValue(&last));
    movie->ForceCollectGarbage();
    EXPECT_EQ(deaths, 1);
    data->Release();
  }
  // Without a cycle the last release frees at once.
  Value obj;
  movie->CreateObject(&obj);
  CountingUserData* data = new CountingUserData(&deaths);
  obj.SetUserData(data);
  // From here the object holds the last reference, so `data` must not be used once `obj` is
  // cleared; `deaths` is what remains to read.
  data->Release();
  obj.SetUndefined();
  EXPECT_EQ(deaths, 2);
  // Reachable from _global: kept.
  Value kept;
  movie->CreateObject(&kept);
  data = new CountingUserData(&deaths);
  kept.SetUserData(data);
  data->Release();
  movie->SetVariable("_global.kept", kept);
  kept.SetUndefined();
  movie->ForceCollectGarbage();
  EXPECT_EQ(deaths, 2);
  // Ended by hand, so that the third death can be checked inside the test.
  movie = Ptr<Movie>();
  EXPECT_EQ(deaths, 3) << "the movie's end kills what it held";
}

TEST_F(MovieTest, ValueKindsCopiesAndTexts) {
  Ptr<Movie> movie = Make();
  Value managed;
  movie->CreateString(&managed, "text");
  // GetType includes the managed bit and GetKind strips it, which is why the table below compares
  // kinds.
  EXPECT_EQ(managed.GetType(), Value::VT_String | Value::VT_ManagedBit);
  EXPECT_EQ(managed.GetKind(), Value::VT_String);
  Value copy = managed;
  managed.SetUndefined();
  EXPECT_STREQ(copy.GetString(), "text");
  Value arr;
  movie->CreateArray(&arr);
  arr.PushBack(Value(1.0));
  arr.PushBack(copy);
  Value obj, fn;
  movie->CreateObject(&obj);
  movie->GetVariable(&fn, "com.Utils.Signal");
  // The text of 3.0 has no fraction, an array joins its elements with commas, and U+00E9 becomes
  // the two UTF-8 bytes C3 A9. A function has the kind of an object and differs in its text.
  struct Case {
    Value v;
    const char* text;
    Value::ValueType kind;
  } cases[] = {
      {Value(), "undefined", Value::VT_Undefined},
      {Value::Null(), "null", Value::VT_Null},
      {Value(true), "true", Value::VT_Boolean},
      {Value(3.0), "3", Value::VT_Number},
      {Value(2.5), "2.5", Value::VT_Number},
      {Value(int32_t(-4)), "-4", Value::VT_Int},
      {Value(uint32_t(7)), "7", Value::VT_UInt},
      {Value("plain"), "plain", Value::VT_String},
      {Value(u"wide\u00e9"), "wide\xc3\xa9", Value::VT_StringW},
      {arr, "1,text", Value::VT_Array},
      {obj, "[object Object]", Value::VT_Object},
      {fn, "[type Function]", Value::VT_Object},
      {movie->GetRoot(), "_level0", Value::VT_DisplayObject},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.ToString(), c.text);
    EXPECT_EQ(c.v.GetKind(), c.kind) << c.text;
  }
  EXPECT_FALSE(Value("x").IsManagedValue());
  EXPECT_FALSE(Value(1.0).SetMember("a", Value()));
}

TEST_F(MovieTest, InvokeArgsTakesOnlyItsThreeFormats) {
  Ptr<Movie> movie = Make();
  Ptr<RecordingFunction> fn(new RecordingFunction());
  Value f;
  movie->CreateFunction(&f, fn.GetPtr());
  movie->SetVariable("Target", f);
  ASSERT_TRUE(movie->InvokeArgs("Target", nullptr, "%s, %d %f", "name", 42, 1.5));
  ASSERT_EQ(fn->m_Args.size(), 3u);
  EXPECT_STREQ(fn->m_Args[0].GetString(), "name");
  EXPECT_EQ(fn->m_Args[1].GetNumber(), 42.0);
  EXPECT_EQ(fn->m_Args[2].GetNumber(), 1.5);
  // In turn: an unknown conversion, a percent sign with nothing after it, plain text, and a length
  // modifier. `%s%` starts well and is still refused as a whole.
  for (const char* format : {"%x", "%s%", "text %s", "%ld"}) {
    m_Log.Clear();
    EXPECT_FALSE(movie->InvokeArgs("Target", nullptr, format, "a")) << format;
    EXPECT_TRUE(m_Log.Contains("refused")) << format;
  }
  EXPECT_EQ(fn->m_nCalls, 1);
}

TEST_F(MovieTest, MovieStatesTakePrecedenceOverTheLoaders) {
  struct Recorder : ExternalInterface {
    void Callback(Movie*, const char* method, const Value*, unsigned) override { m_Calls.push_back(method); }
    std::vector<std::string> m_Calls;
  };
  Ptr<Recorder> loaderLevel(new Recorder()), movieLevel(new Recorder());
  m_Loader.SetState(State_ExternalInterface, loaderLevel.GetPtr());
  Ptr<Movie> movie = Make();
  // The movie has no interface of its own yet, so both GetState and CallExternal reach the
  // loader's.
  EXPECT_EQ(movie->GetState(State_ExternalInterface), loaderLevel.GetPtr());
  movie->CallExternal("One", nullptr, 0);
  movie->SetState(State_ExternalInterface, movieLevel.GetPtr());
  EXPECT_EQ(movie->GetState(State_ExternalInterface), movieLevel.GetPtr());
  movie->CallExternal("Two", nullptr, 0);
  EXPECT_EQ(loaderLevel->m_Calls, std::vector<std::string>{"One"});
  EXPECT_EQ(movieLevel->m_Calls, std::vector<std::string>{"Two"});
  Value ret("kept");
  movie->SetExternalInterfaceRetVal(ret);
  EXPECT_STREQ(movie->GetExternalInterfaceRetVal().GetString(), "kept");
}

TEST_F(MovieTest, EveryPlayerBlockGoesThroughTheInstalledAllocator) {
  struct Counting : SysAlloc {
    void* Alloc(size_t size, size_t align) override {
      ++m_nLive;
      ++m_nTaken;
      // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes at 16 become (20
      // + 15) / 16 * 16 = 32.
      return aligned_alloc(align, (size + align - 1) / align * align);
    }
    void Free(void* p, size_t, size_t) override {
      --m_nLive;
      free(p);
    }
    // Hands out no block and leaves the counters alone, so m_nLive is the balance of Alloc and
    // Free.
    void* Realloc(void*, size_t, size_t, size_t) override { return nullptr; }
    int m_nLive = 0, m_nTaken = 0;
  } counting;
  {
    // First in the block, so last out: the loader, opener and movie below give back their blocks
    // while the allocator is still installed. `counting` sits outside the block and outlives the
    // system.
    System system(&counting);
    ASSERT_TRUE(system.IsInstalled());
    // The fixture's loader will not do here: it was built before the allocator was installed and
    // lives beyond this block.
    Loader loader;
    Ptr<movietest::MemoryFileOpener> opener(new movietest::MemoryFileOpener());
    opener->m_Files["test.swf"] = movietest::TestMovieXML();
    loader.SetState(State_FileOpener, opener.GetPtr());
    Ptr<Movie> movie = loader.CreateMovie("test.swf")->CreateInstance(MemoryParams());
    movie->InvokeArgs("_global.test.SignalStatus.Emit", nullptr, "%s", "hello");
    movie->Advance(0.1f);
    movie->ForceCollectGarbage();
    // Without this check, a player that went around the allocator would pass too, with zero blocks
    // live.
    EXPECT_GT(counting.m_nTaken, 20);
  }
  EXPECT_EQ(counting.m_nLive, 0);
}
