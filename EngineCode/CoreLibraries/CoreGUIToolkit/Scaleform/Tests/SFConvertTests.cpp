// Conversions between script values and engine values, and the timed member call.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "BindingFixture.h"
#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"

#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

using Scaleform::GFx::Value;

namespace {

class ConvertTest : public bindingtest::BindingTest {
 protected:
  // Conversions to script strings and objects need a current movie, so the fixture makes one and
  // holds a reference to it for the whole test.
  void SetUp() override {
    BindingTest::SetUp();
    m_pMovie = MakeCurrentMovie();
    ASSERT_TRUE(m_pMovie);
  }
  // Makes a string that the movie manages, the form in which script code would deliver text,
  // instead of a Value that points at a C++ literal.
  Value Str(const char* text) {
    Value v;
    ActionScriptClass::CreateString(&v, text);
    return v;
  }
  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
};

}  // namespace

TEST_F(ConvertTest, ScalarTargetsFollowTheTable) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    Value value;
    // Text counts as true when it reads as a nonzero number, so the text "true" gives false and
    // "1" gives true. NaN differs from zero and gives true, although its integer forms are 0.
    bool b;
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Values out of range stop at
    // INT_MAX or INT_MIN instead of wrapping.
    int i;
    // Negative values wrap, so -1 gives 4294967295. Text too large stops at INT_MAX, as for int,
    // whereas a Number too large stops at 4294967295. Negative infinity gives 0, which equals the
    // low 32 bits of INT64_MIN.
    unsigned u;
    int64_t i64;
    // Reaches beyond the signed range: 1e19 is above INT64_MAX and still arrives exactly. Negative
    // values wrap through the signed form, so -2.9 becomes -2 and then UINT64_MAX - 1.
    uint64_t u64;
    double d;         // NaN: expect NaN
    const char* str;  // null: not checked; "keep": the target stays as it was
  } cases[] = {
      {"Boolean true", Value(true), true, 1, 1, 1, 1, 1.0, "1"},
      {"Boolean false", Value(false), false, 0, 0, 0, 0, 0.0, "0"},
      {"text true", Str("true"), false, 0, 0, 0, 0, 0.0, "true"},
      {"text 1", Str("1"), true, 1, 1, 1, 1, 1.0, "1"},
      {"text -1", Str("-1"), true, -1, 4294967295u, -1, UINT64_MAX, -1.0, "-1"},
      {"text 2.5", Str("2.5"), true, 2, 2, 2, 2, 2.5, "2.5"},
      {"text beyond int", Str("99999999999"), true, INT_MAX, unsigned(INT_MAX), 99999999999, 99999999999, 99999999999.0,
       "99999999999"},
      {"Number 3", Value(3.0), true, 3, 3, 3, 3, 3.0, "3.000000"},
      {"Number -1", Value(-1.0), true, -1, 4294967295u, -1, UINT64_MAX, -1.0, "-1.000000"},
      {"Number 2.9", Value(2.9), true, 2, 2, 2, 2, 2.9, "2.900000"},
      {"Number -2.9", Value(-2.9), true, -2, 4294967294u, -2, UINT64_MAX - 1, -2.9, "-2.900000"},
      {"Number 0", Value(0.0), false, 0, 0, 0, 0, 0.0, "0.000000"},
      {"NaN", Value(nan), true, 0, 0, 0, 0, nan, nullptr},
      {"+inf", Value(INFINITY), true, INT_MAX, 4294967295u, INT64_MAX, UINT64_MAX, INFINITY, "inf"},
      {"-inf", Value(-INFINITY), true, INT_MIN, 0, INT64_MIN, uint64_t(INT64_MIN), -INFINITY, "-inf"},
      {"1e300", Value(1e300), true, INT_MAX, 4294967295u, INT64_MAX, UINT64_MAX, 1e300, nullptr},
      {"1e19", Value(1e19), true, INT_MAX, 4294967295u, INT64_MAX, 10000000000000000000u, 1e19, nullptr},
      {"undefined", Value(), false, 0, 0, 0, 0, 0.0, "keep"},
      {"null", Value::Null(), false, 0, 0, 0, 0, 0.0, "keep"},
      {"int kind", Value(int32_t(7)), false, 0, 0, 0, 0, 0.0, "keep"},
      {"wide text", Value(u"1"), false, 0, 0, 0, 0, 0.0, "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sf_convert::ASToCPP<bool>(c.value), c.b);
    EXPECT_EQ(sf_convert::ASToCPP<int>(c.value), c.i);
    EXPECT_EQ(sf_convert::ASToCPP<unsigned int>(c.value), c.u);
    EXPECT_EQ(sf_convert::ASToCPP<int64_t>(c.value), c.i64);
    EXPECT_EQ(sf_convert::ASToCPP<uint64_t>(c.value), c.u64);
    double d = sf_convert::ASToCPP<double>(c.value);
    // NaN is not equal to itself, so it needs its own check.
    if (std::isnan(c.d))
      EXPECT_TRUE(std::isnan(d));
    else
      EXPECT_EQ(d, c.d);
    // The starting text shows whether the conversion wrote anything. Undefined, null, the int kind
    // and wide text must leave it as it was.
    String s("before");
    sf_convert::ASToCPP(c.value, s);
    if (c.str != nullptr) {
      EXPECT_STREQ(s.GetCString(), std::string(c.str) == "keep" ? "before" : c.str);
    }
  }
  // A double too large for a float becomes infinity with its sign kept.
  EXPECT_TRUE(std::isinf(sf_convert::ASToCPP<float>(Value(1e300))));
  EXPECT_EQ(sf_convert::ASToCPP<float>(Value(-1e300)), -INFINITY);
}

TEST_F(ConvertTest, RectangleIsInclusiveBothWaysAndNeedsEveryMember) {
  // The edges are inclusive, so 0 to 9 covers 10 units: width = 9 - 0 + 1 = 10. Reading back takes
  // the one off again, right = 0 + 10 - 1 = 9, so a round trip does not grow the rectangle.
  Value rect = sf_convert::CPPtoAS(Rect(0, 0, 9, 9));
  Value width, height;
  ASSERT_TRUE(rect.GetMember("width", &width));
  ASSERT_TRUE(rect.GetMember("height", &height));
  EXPECT_EQ(width.GetNumber(), 10.0);
  EXPECT_EQ(height.GetNumber(), 10.0);
  Rect back = sf_convert::ASToCPP<Rect>(rect);
  EXPECT_EQ(back.left, 0.0f);
  EXPECT_EQ(back.top, 0.0f);
  EXPECT_EQ(back.right, 9.0f);
  EXPECT_EQ(back.bottom, 9.0f);

  // With one member missing the rectangle is not converted, so the target keeps the values it had.
  ASSERT_TRUE(rect.DeleteMember("height"));
  Rect kept(1, 2, 3, 4);
  sf_convert::ASToCPP(rect, kept);
  EXPECT_EQ(kept.bottom, 4.0f);
  Variant v = sf_convert::ASToCPP<Variant>(rect);
  ASSERT_EQ(v.GetType(), T_RECT);
  // The class alone decides the Variant's type, so it is still T_RECT. Without a height it holds
  // the starting rectangle, whose left edge lies to the right of its right edge.
  EXPECT_EQ(v.GetRect().left, 999999.0f);
  EXPECT_EQ(v.GetRect().right, -999999.0f);
}

TEST_F(ConvertTest, VariantsRoundTripByTheirScriptClasses) {
  struct Case {
    const char* name;
    Variant in;
    // The type that comes back can differ from the one sent. Script has one Number type, so an
    // int32 returns as a double; an IPoint returns as a point and a resource id as an identity.
    VariantType_e back;
  } cases[] = {
      {"int32", Variant(int32_t(5)), T_DOUBLE},
      {"bool", Variant(true), T_BOOL},
      {"text", Variant("abc"), T_STRING},
      {"point", Variant(Point(1, 2)), T_POINT},
      {"ipoint", Variant(IPoint(3, 4)), T_POINT},
      {"rect", Variant(Rect(1, 2, 10, 20)), T_RECT},
      {"identity", Variant(Identity(7, 4000000000u)), T_IDENTITY},
      {"resource id", Variant(ResourceID_t(3, 4)), T_IDENTITY},
      {"void", Variant(), T_VOID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant out = sf_convert::ASToCPP<Variant>(sf_convert::CPPtoAS(c.in));
    ASSERT_EQ(out.GetType(), c.back);
    if (c.back == T_DOUBLE) {
      EXPECT_EQ(out.GetDouble(), 5.0);
    }
    if (c.back == T_STRING) {
      EXPECT_STREQ(out.GetCString(), "abc");
    }
    if (c.back == T_POINT) {
      EXPECT_EQ(out.GetPoint().x, c.in.GetPoint().x);
    }
    if (c.back == T_RECT) {
      EXPECT_EQ(out.GetRect().bottom, 20.0f);
    }
    if (c.in.GetType() == T_IDENTITY) {
      // The instance number is above the signed 32-bit range and has to survive the trip through a
      // script Number, which holds 32-bit integers exactly.
      EXPECT_EQ(out.GetIdentity().m_nInstance, 4000000000u);
    }
    if (c.in.GetType() == T_RESOURCEID) {
      EXPECT_EQ(out.GetIdentity().m_nType, 3u);
    }
  }
  EXPECT_FALSE(m_Log.Contains("Unknown"));

  // Vector3 objects read back, but a Vector3 Variant has no script form.
  Variant v3 = sf_convert::ASToCPP<Variant>(sf_convert::CPPtoAS(Vector3(1, 2, 3)));
  ASSERT_EQ(v3.GetType(), T_VECTOR3);
  EXPECT_EQ(v3.GetVector3().z, 3.0f);
  EXPECT_TRUE(sf_convert::CPPtoAS(Variant(Vector3(1, 2, 3))).IsUndefined());
  EXPECT_TRUE(m_Log.Contains("sf_convert::CPPtoAS(): Unknown Variant type 21"));

  // A missing member leaves the returning Vector3 form at zero.
  Value partial = ActionScriptClass::CreateObject(nullptr);
  // Only x is set, yet x also reads back as 0: the members are taken together or not at all.
  partial.SetMember("x", Value(1.0));
  Vector3 zero = sf_convert::ASToCPP<Vector3>(partial);
  EXPECT_EQ(zero.x, 0.0f);
  EXPECT_EQ(zero.z, 0.0f);
}

TEST_F(ConvertTest, UnknownClassesAndKindsLeaveTheVariantAndLog) {
  struct Case {
    const char* name;
    Value value;
    const char* log;
  } cases[] = {
      {"plain object", ActionScriptClass::CreateObject(nullptr), "ASToCPP<Variant>(): Unknown class"},
      {"null", Value::Null(), "ASToCPP<Variant>(): Unknown type"},
      {"int kind", Value(int32_t(3)), "ASToCPP<Variant>(): Unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    // The starting value 42 of type int32 cannot come from a script conversion, where numbers
    // arrive as doubles, so finding T_INT32 afterwards shows that the Variant was not written.
    Variant v(int32_t(42));
    sf_convert::ASToCPP(c.value, v);
    EXPECT_EQ(v.GetType(), T_INT32);
    ASSERT_EQ(m_Log.Calls().size(), 1u);
    EXPECT_EQ(m_Log.Calls()[0].text, c.log);
    EXPECT_EQ(m_Log.Calls()[0].level, DB_ERROR);
  }
}

TEST_F(ConvertTest, MessageRoundTripsAsDoublesAndStrings) {
  Message m;
  m.AddInt32("a", 1);
  // The same name added twice makes one field with two values, which becomes a script array of
  // length 2. A field with a single value is still an array, as "b" shows with length 1.
  m.AddInt32("a", 2);
  m.AddString("b", "s");
  Value archive = sf_convert::CPPtoAS(m);
  Value dictionary, a, b, element;
  ASSERT_TRUE(archive.GetMember("m_Dictionary", &dictionary));
  ASSERT_TRUE(dictionary.GetMember("a", &a));
  ASSERT_TRUE(dictionary.GetMember("b", &b));
  ASSERT_EQ(a.GetArraySize(), 2u);
  ASSERT_EQ(b.GetArraySize(), 1u);
  ASSERT_TRUE(a.GetElement(1, &element));
  EXPECT_EQ(element.GetNumber(), 2.0);
  ASSERT_TRUE(b.GetElement(0, &element));
  EXPECT_STREQ(element.GetString(), "s");

  Variant back = sf_convert::ASToCPP<Variant>(archive);
  ASSERT_EQ(back.GetType(), T_ARCHIVE);
  Message out = back.GetArchive();
  uint32_t kind = 0, count = 0;
  // GetFieldInfo returns 0 when it finds the field. The kind is now T_DOUBLE because the int32
  // values passed through script Numbers; order and count are kept.
  ASSERT_EQ(out.GetFieldInfo("a", &kind, &count), 0);
  EXPECT_EQ(kind, uint32_t(T_DOUBLE));
  EXPECT_EQ(count, 2u);
  Variant second;
  out.GetVariant("a", &second, 1);
  EXPECT_EQ(second.GetDouble(), 2.0);
  ASSERT_EQ(out.GetFieldInfo("b", &kind, &count), 0);
  EXPECT_EQ(kind, uint32_t(T_STRING));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out.GetFieldCount(), 2u);
}

TEST_F(ConvertTest, WithoutAMovieScriptObjectsAreUndefined) {
  // Strings, points and messages are created inside a movie and come back undefined without one. A
  // plain number needs no movie and still converts.
  ActionScriptClass::SetMovie(nullptr);
  EXPECT_TRUE(sf_convert::CPPtoAS(String("x")).IsUndefined());
  EXPECT_TRUE(sf_convert::CPPtoAS(Point(1, 2)).IsUndefined());
  Message m;
  m.AddInt32("a", 1);
  EXPECT_TRUE(sf_convert::CPPtoAS(m).IsUndefined());
  EXPECT_TRUE(sf_convert::CPPtoAS(3).IsNumber());
  EXPECT_TRUE(m_Log.Contains("Framework clip not loaded"));
}

namespace {

// Both are in milliseconds. The time stands still except while SlowFunction runs, so the measured
// duration is exactly g_nCallCost however often the clock is read.
int64_t g_nFakeNow = 0;
int64_t g_nCallCost = 0;
int64_t FakeClock() { return g_nFakeNow * 1000; }  // monotonic microseconds

// A script function that takes g_nCallCost milliseconds of the fake clock.
class SlowFunction : public Scaleform::GFx::FunctionHandler {
 public:
  void Call(const Params& p) override {
    g_nFakeNow += g_nCallCost;
    *p.pRetVal = Value(p.ArgCount);
  }
};

}  // namespace

TEST_F(ConvertTest, InvokeMemberLogsCallsOverTenMilliseconds) {
  vkKernel_n::SetMonotonicClockForTests(&FakeClock);
  m_Log.m_nMinLevel = DB_INFO0;
  Value object = ActionScriptClass::CreateObject(nullptr), function;
  Scaleform::Ptr<SlowFunction> handler(new SlowFunction());
  m_pMovie->CreateFunction(&function, handler.GetPtr());
  object.SetMember("Slow", function);
  // The two costs lie on either side of the limit: 10 ms is not logged and 11 ms is.
  for (int64_t cost : {10, 11}) {
    SCOPED_TRACE(cost);
    m_Log.Clear();
    g_nCallCost = cost;
    Value result;
    EXPECT_TRUE(InvokeMember(result, String("obj.Slow"), object, "Slow", Value(2.0)));
    // The function returns how many arguments it received, so 1 shows that the value arrived and
    // the object itself was not counted.
    EXPECT_EQ(result.GetUInt(), 1u);
    if (cost == 10) {
      EXPECT_TRUE(m_Log.Calls().empty());
    } else {
      ASSERT_EQ(m_Log.Calls().size(), 1u);
      EXPECT_EQ(m_Log.Calls()[0].level, DB_IMPORTANT);
      EXPECT_EQ(m_Log.Calls()[0].type, "Scaleform");
      EXPECT_EQ(m_Log.Calls()[0].text, "InvokeMember: obj.Slow(2.000000) took 11mS");
    }
  }
  Value result;
  // A missing function makes the call return false and leaves the result undefined.
  EXPECT_FALSE(InvokeMember(result, String("obj.None"), object, "None", Value()));
  EXPECT_TRUE(result.IsUndefined());
}

TEST(Fpu53ScopeTest, SetsDoublePrecisionAndRestoresTheCallersWord) {
#if defined(__i386__) || defined(__x86_64__)
  fpu_control_t old = 0, inside = 0, after = 0;
  _FPU_GETCW(old);
  // Forces extended precision first, so that the scope has something to change whatever the
  // precision was on entry. _FPU_EXTENDED sets both precision bits, which is why it also works as
  // the mask in the checks below.
  fpu_control_t extended = static_cast<fpu_control_t>(old | _FPU_EXTENDED);
  _FPU_SETCW(extended);
  {
    Fpu53Scope precision;
    _FPU_GETCW(inside);
  }
  _FPU_GETCW(after);
  // Puts the original word back before the checks, so the rest of the run does not go on with the
  // precision forced here.
  _FPU_SETCW(old);
  EXPECT_EQ(inside & _FPU_EXTENDED, _FPU_DOUBLE);
  // Apart from the precision bits, the scope must leave the control word alone, including the
  // exception masks and the rounding mode.
  EXPECT_EQ(inside & ~_FPU_EXTENDED, extended & ~_FPU_EXTENDED);
  EXPECT_EQ(after, extended);
#endif
}
