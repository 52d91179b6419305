/*
 * Writes messages as XML elements, reads them back and compares fields, kinds and values. WriteXML
 * appends elements to a TinyXML parent, while ReadXML takes a container tree, so the in-memory
 * round trip prints the elements to text and parses that text again. SaveXML and LoadXML make the
 * same trip through a file. Reading reverses the order of the fields, which the comparisons have
 * to allow for.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

#include "CoreIO/XML/MessageXML.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "CoreUtils/Message.h"
#include "CoreUtils/Variant.h"
#include "TestSupport/TempDir.h"

namespace {

// The FromText_s tag selects the constructor that parses the string itself as XML.
Ptr_c<XMLDataContainerRoot> FromText(const std::string& sText) {
  return Ptr_c<XMLDataContainerRoot>::Adopt(
      new XMLDataContainerRoot(XMLDataContainerRoot::FromText_s{}, String(sText)));
}

std::string AttrOf(const TiXmlElement* p, const char* pzName) {
  const char* pz = p ? p->Attribute(pzName) : nullptr;
  return pz ? pz : "<none>";
}

TEST(MessageXML, OneElementFieldsAndArrays) {
  Message m;
  m.AddString("s", "abc");
  m.AddInt32("n", 1);
  m.AddInt32("n", 2);
  TiXmlElement cParent("Archive");
  MessageXML::WriteXML(m, &cParent);

  // Fields from the front: the newest field ("n") first.
  const TiXmlElement* pArray = cParent.FirstChildElement();
  ASSERT_TRUE(pArray);
  EXPECT_STREQ(pArray->Value(), "Array");
  EXPECT_EQ(AttrOf(pArray, "name"), "n");
  // The values keep their order inside the array and carry no name, because the array element
  // holds it for both.
  const TiXmlElement* pFirst = pArray->FirstChildElement();
  ASSERT_TRUE(pFirst && pFirst->NextSiblingElement());
  EXPECT_STREQ(pFirst->Value(), "Int32");
  EXPECT_EQ(AttrOf(pFirst, "value"), "1");
  EXPECT_EQ(AttrOf(pFirst, "name"), "<none>");
  EXPECT_EQ(AttrOf(pFirst->NextSiblingElement(), "value"), "2");

  const TiXmlElement* pString = pArray->NextSiblingElement();
  ASSERT_TRUE(pString);
  EXPECT_STREQ(pString->Value(), "String");
  EXPECT_EQ(AttrOf(pString, "name"), "s");
  // A string's value is written with its own double quotes inside the attribute, so the text shows
  // its kind.
  EXPECT_EQ(AttrOf(pString, "value"), "\"abc\"");
  EXPECT_STREQ(pString->FirstAttribute()->Name(), "name");  // the name comes first

  // Read back through a container tree.
  TiXmlPrinter cPrinter;
  cParent.Accept(&cPrinter);
  auto pRoot = FromText(cPrinter.CStr());
  Message r;
  EXPECT_EQ(MessageXML::ReadXML(r, *pRoot), 0);
  uint32_t eKind = 0, nCount = 0;
  ASSERT_EQ(r.GetFieldInfo("n", &eKind, &nCount), 0);
  EXPECT_EQ(eKind, uint32_t(T_INT32));
  EXPECT_EQ(nCount, 2u);
  int32_t n = 0;
  // Index 1 is the second value, which shows that the values of one field are not reversed, unlike
  // the fields themselves.
  r.FindInt32("n", &n, 1);
  EXPECT_EQ(n, 2);
  String s;
  ASSERT_EQ(r.FindString("s", &s), 0);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(r.GetFieldName(0), "s");  // each field read goes to the front: reversed
}

TEST(MessageXML, EveryKindRoundTripsThroughAFile) {
  Message cInner;
  cInner.AddInt16("deep", 7);
  Message m;
  m.AddInt8("i8", -5);
  m.AddInt16("i16", 300);
  // Two to the power of 40 does not fit in 32 bits, so a narrowing step on the way would show.
  m.AddInt64("i64", int64_t(1) << 40);
  m.AddBool("b", true);
  // This and the other fractions here are exact in binary, so going through decimal text need not
  // change them.
  m.AddFloat("f", 1.25f);
  m.AddDouble("d", 2.5);
  // Quotes matter to the string's display form, and the ampersand and angle brackets to XML, so
  // both layers of escaping are exercised.
  m.AddString("s", "with \"quotes\" & <tags>");
  m.AddIRect("ir", IRect(1, 2, 3, 4));
  m.AddIPoint("ip", IPoint(5, 6));
  m.AddRect("r", Rect(1.5f, 2.5f, 3.5f, 4.5f));
  m.AddPoint("p", Point(7.5f, 8.5f));
  m.AddIdentity("id", Identity(9, 10));
  m.AddVector3("v", Vector3(1, 2, 3));
  // A nested message is tried as a single field and, under "two", as an array of two.
  m.AddMessage("inner", cInner);
  m.AddMessage("two", cInner);
  m.AddMessage("two", cInner);

  testsupport::TempDir_c cDir;
  String sPath(cDir.File("Message.xml").c_str());
  ASSERT_EQ(MessageXML::SaveXML(m, sPath), 0);
  EXPECT_NE(testsupport::ReadFile(cDir.File("Message.xml")).find("<Archive>"), std::string::npos);
  Message r;
  ASSERT_EQ(MessageXML::LoadXML(r, sPath, true), 0);
  ASSERT_EQ(r.GetFieldCount(), m.GetFieldCount());
  // Read back in reverse order: compare each field through its typed value.
  for (uint32_t i = 0; i < m.GetFieldCount(); ++i) {
    String sName = m.GetFieldName(i);
    // With 15 fields, field 0 of the written message is found at index 14 of the one read.
    EXPECT_EQ(r.GetFieldName(m.GetFieldCount() - 1 - i), sName);
    uint32_t eKind = 0, nCount = 0, eBack = 0, nBack = 0;
    m.GetFieldInfo(sName.GetCString(), &eKind, &nCount);
    ASSERT_EQ(r.GetFieldInfo(sName.GetCString(), &eBack, &nBack), 0) << sName.GetCString();
    EXPECT_EQ(eBack, eKind) << sName.GetCString();
    EXPECT_EQ(nBack, nCount) << sName.GetCString();
    for (uint32_t j = 0; j < nCount; ++j) {
      Variant a, b;
      m.GetVariant(sName.GetCString(), &a, j);
      r.GetVariant(sName.GetCString(), &b, j);
      EXPECT_TRUE(a == b) << sName.GetCString() << ": " << a.GetAsString().GetCString() << " / "
                          << b.GetAsString().GetCString();
    }
  }
  // A one-field message reads back equal.
  Message cOne;
  // With a single field the reversal has no effect, so the messages can be compared whole.
  cOne.AddDouble("only", 0.5);
  ASSERT_EQ(MessageXML::SaveXML(cOne, sPath), 0);
  Message cBack;
  ASSERT_EQ(MessageXML::LoadXML(cBack, sPath, true), 0);
  EXPECT_TRUE(cBack == cOne);
}

TEST(MessageXML, ReadingRules) {
  auto pRoot = FromText(
      "<Archive>"
      "<Int32 value='1'/>"             // no name: skipped
      "<Unknown name='u' value='1'/>"  // unknown element: ignored
      "<Variant name='v' value='Point(1.000000,2.000000)'/>"
      "<Int32 name='missing'/>"           // no value: the kind's zero
      "<String name='t' value='plain'/>"  // not quoted: still its display text
      "<Array name='mixed'><Int32 value='4'/><Bool value='true'/><Int32 value='5'/></Array>"
      "</Archive>");
  Message m;
  // This field is here to be lost: ReadXML must empty the message before it fills it.
  m.AddInt32("old", 1);
  ASSERT_EQ(MessageXML::ReadXML(m, *pRoot), 0);
  EXPECT_NE(m.GetFieldInfo("old", nullptr, nullptr), 0);  // emptied first
  EXPECT_NE(m.GetFieldInfo("u", nullptr, nullptr), 0);
  uint32_t eKind = 0, nCount = 0;
  ASSERT_EQ(m.GetFieldInfo("v", &eKind, nullptr), 0);
  // A Variant element names no kind, so the kind comes from the text of its value, here Point.
  EXPECT_EQ(eKind, uint32_t(T_POINT));
  // Starting at -1 shows that the 0 checked below came from the field and was not left over.
  int32_t n = -1;
  ASSERT_EQ(m.FindInt32("missing", &n), 0);
  EXPECT_EQ(n, 0);
  String s;
  m.FindString("t", &s);
  EXPECT_EQ(s, "plain");
  // Elements of one name append to the field of their kind.
  ASSERT_EQ(m.GetFieldInfo("mixed", &eKind, &nCount), 0);
  // The array gives two fields that share the name "mixed", one for Int32 and one for Bool. A
  // lookup by name reports one of them, so the loop goes by index and tells them apart by kind.
  uint32_t nFields = m.GetFieldCount(), nInt = 0, nBool = 0;
  for (uint32_t i = 0; i < nFields; ++i) {
    if (m.GetFieldName(i) != "mixed") continue;
    m.GetFieldInfoAt(i, &eKind, &nCount);
    if (eKind == T_INT32) nInt = nCount;
    if (eKind == T_BOOL) nBool = nCount;
  }
  // 4 and 5 end up in one field although a Bool stands between them.
  EXPECT_EQ(nInt, 2u);
  EXPECT_EQ(nBool, 1u);
}

TEST(MessageXML, RawFieldsHaveNoXMLForm) {
  Message m;
  uint32_t n4 = 1;
  m.AddData4("raw", &n4);
  m.AddData4("raws", &n4);
  m.AddData4("raws", &n4);
  TiXmlElement cParent("Archive");
  MessageXML::WriteXML(m, &cParent);
  // The first element is already the array of "raws", and nothing follows it: the single field
  // "raw" wrote no element at all.
  const TiXmlElement* p = cParent.FirstChildElement();
  ASSERT_TRUE(p);
  EXPECT_STREQ(p->Value(), "Array");  // the several-element raw field leaves an empty array
  EXPECT_EQ(p->FirstChild(), nullptr);
  EXPECT_EQ(p->NextSiblingElement(), nullptr);
}

TEST(MessageXML, LoadFailures) {
  testsupport::TempDir_c cDir;
  Message m;
  m.AddInt32("keep", 1);
  EXPECT_EQ(MessageXML::LoadXML(m, String(cDir.File("none.xml").c_str()), true), -1);
  // A failed load leaves the message as it was, whereas a successful read empties it first.
  EXPECT_EQ(m.GetFieldCount(), 1u);
  // Neither element is closed. The Int32 could be read on its own, but the whole file is refused.
  ASSERT_TRUE(testsupport::WriteFile(cDir.File("bad.xml"), "<Archive><Int32 name='x' value='1'>"));
  EXPECT_EQ(MessageXML::LoadXML(m, String(cDir.File("bad.xml").c_str()), false), -1);
  EXPECT_EQ(m.GetFieldCount(), 1u);
}

}  // namespace
