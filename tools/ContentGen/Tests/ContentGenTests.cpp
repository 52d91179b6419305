// Generated content read back by the product's own readers, and scenarios that
// are refused before anything is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/DistributedValueFile.h"
#include "CoreIO/XML/XMLDataContainer.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceDatabase/XDelta.h"
#include "CoreUtils/DistributedValue.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/FileScan/CFHLReader.h"
#include "UpdateManager/PatchServer/PatchDescription.h"
#include "tools/ContentGen/ContentGen.h"

using testsupport::Md5Hex;
using testsupport::TempDir_c;

namespace {

// Several tests restate these sizes and seeds, such as RandomBytes(3000, 4) for b.bin, and the
// counts of four client files, three resources and two bundles, so a change here needs the same
// change there. The double backslash in a.txt reaches the parser as backslash and n, which it
// turns into a newline.
const char k_Scenario[] =
    "# comment\n"
    "patch-version 2.5\n"
    "folder Demo\n"
    "knob HTTPMaxRetries 2\n"
    "knob ProcessIdPollMs 100\n"
    "client Halvane.exe text game\n"
    "client Data/Gui/a.txt text a\\nb\n"
    "client Data/Gui/b.bin random 3000 4\n"
    "client Data/c.txt repeat 10\n"
    "resource 4:2 compress=zlib repeat 5000\n"
    "resource 1:9 lang=de text Worte\n"
    "resource 1:3 compress=lzma random 700 2\n"
    "bundle Base mandatory 1:3 4:2\n"
    "bundle Extra 1:9\n";

// Parses and builds in memory, writing nothing to disk. The checks are EXPECT because gtest's
// ASSERT macros need a void function; after a failure the half-filled content is still returned,
// and a later at() on its maps can throw. The base URL has no trailing slash here, while the
// published configuration is expected to end it with one.
contentgen::Content_s Build(const std::string& text) {
  contentgen::Scenario_s scenario;
  contentgen::Content_s content;
  std::string error;
  EXPECT_TRUE(contentgen::ParseScenario(text, {}, ".", scenario, error)) << error;
  EXPECT_TRUE(contentgen::BuildContent(scenario, "http://127.0.0.1:4321", content, error)) << error;
  return content;
}

// Writing leaves the position at the end, so the buffer is rewound before it goes to a reader that
// starts at the current position. The length is narrowed to 32 bits, which is ample for these
// fixtures.
IOBuffer BufferOf(const std::string& bytes) {
  IOBuffer b;
  b.Write(bytes.data(), uint32_t(bytes.size()));
  b.Seek(0, 0);
  return b;
}

// Copies by explicit length, so zero bytes inside binary content survive and the current read
// position plays no part.
std::string StringOf(IOBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize()));
}

std::string Hex(const MD5Digest_t& d) { return d.ToHexString().GetStdString(); }

// An upgrade: 1:1 unchanged, 1:2 (stored compressed) and 2:7 changed with
// patches, 4:1 changed without one, 2:8 dropped, 5:1 new; one client file
// changed, one dropped, one new.
const char k_Upgrade[] =
    "patch-version 3.0\n"
    "folder Demo\n"
    "index-version 7\n"
    "previous-version 2.9\n"
    "old-client Game.exe text game\n"
    "old-client Readme.txt text old\n"
    "old-client Data/Old.bin random 500 3\n"
    "old-resource 1:1 text same\n"
    "old-resource 1:2 compress=zlib repeat 4000\n"
    "old-resource 2:7 random 3000 5\n"
    "old-resource 2:8 random 800 9\n"
    "old-resource 4:1 patch=no random 300 4\n"
    "old-resource 3:1 lang=de text Worte\n"
    "client Game.exe text game\n"
    "client Readme.txt text new\n"
    "client Data/New.bin random 700 12\n"
    "resource 1:1 text same\n"
    "resource 1:2 compress=zlib repeat 5000\n"
    "resource 2:7 random 3100 5\n"
    "resource 4:1 random 310 4\n"
    "resource 5:1 text new one\n"
    "resource 3:1 lang=de text Neue Worte\n"
    "bundle Base mandatory 1:1 1:2\n";

// The first two hex digits become a folder: a digest starting ab12 gives client/ab/12 and the
// rest. The digest must have at least two characters, as substr(2) throws on a shorter string, an
// empty root hash included.
std::string ClientPath(const std::string& hex) { return "client/" + hex.substr(0, 2) + "/" + hex.substr(2); }

// Every file of a listing as path -> "size md5".
bool ReadListing(CFHLReader_c& reader, const std::string& prefix, std::map<std::string, std::string>& out) {
  // A listing is a 16-bit count followed by that many entries. On failure the function returns
  // false at once, and out keeps the entries read so far.
  uint16_t count = 0;
  if (!reader.ReadCount(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    // The flags byte and name open both kinds of entry; the flags then decide whether a nested
    // listing or a size and digest follows, so they must be read first.
    uint8_t flags = 0;
    String name;
    if (!reader.ReadU8(flags) || !reader.ReadName(name)) return false;
    const std::string path = prefix + name.GetStdString();
    if (flags & k_nCFHLDirectoryFlag) {
      // A folder's own listing follows its name directly, so the recursion goes on with the same
      // reader and returns when it stands at the next sibling. The prefix grows on the way down:
      // Data/ and then Data/Gui/ give Data/Gui/a.txt.
      if (!ReadListing(reader, path + "/", out)) return false;
    } else {
      uint32_t size = 0;
      MD5Digest_t digest;
      if (!reader.ReadU32(size) || !reader.ReadDigest(digest)) return false;
      // A path listed twice would overwrite its first entry, so the map would end up smaller than
      // the number of files read.
      out[path] = std::to_string(size) + " " + digest.ToHexString().GetStdString();
    }
  }
  // A last look at the reader's own failure state, so that an error it recorded without a false
  // return is not taken for a complete listing.
  return !reader.HasFailed();
}

}  // namespace

// Follows the route a client takes: the root hash leads to the list, the list to a digest per
// file, and the digest to the served bytes.
TEST(ContentGen, ClientFileListReadsBackAndEveryFileIsServedByDigest) {
  const contentgen::Content_s c = Build(k_Scenario);
  ASSERT_EQ(c.m_Server.count(ClientPath(c.m_sRootHash)), 1u);
  const std::string& list = c.m_Server.at(ClientPath(c.m_sRootHash));
  // The list is itself stored among the client files under the MD5 of its bytes, so the root hash
  // is both its address and its checksum.
  EXPECT_EQ(Md5Hex(list), c.m_sRootHash);
  const auto* data = reinterpret_cast<const uint8_t*>(list.data());
  ASSERT_EQ(CheckCFHL(data, list.size()), e_CFHLValid);
  // CheckCFHL worked on the raw bytes, so this new reader starts at the beginning and has to take
  // the header before the first count.
  CFHLReader_c reader(data, list.size());
  ASSERT_EQ(reader.ReadHeader(), e_CFHLValid);
  std::map<std::string, std::string> files;
  ASSERT_TRUE(ReadListing(reader, "", files));
  // Bytes left after the outermost listing would mean that a count or an entry was misread, even
  // if the paths looked right.
  EXPECT_EQ(reader.GetLeft(), 0u);
  // The expected bytes are made apart from the generator, with the same sizes and seeds as the
  // scenario. In a.txt the escape has become a real newline, so the file has three bytes.
  const std::map<std::string, std::string> bytes = {{"Halvane.exe", "game"},
                                                    {"Data/Gui/a.txt", "a\nb"},
                                                    {"Data/Gui/b.bin", testsupport::RandomBytes(3000, 4)},
                                                    {"Data/c.txt", testsupport::TextBytes(10)}};
  // Equal sizes together with the lookups below rule out extra files as well as missing ones.
  ASSERT_EQ(files.size(), bytes.size());
  for (const auto& [path, content] : bytes) {
    const std::string hex = Md5Hex(content);
    // Indexing a missing path inserts an empty string, so an absent file shows up as a mismatch
    // instead of an exception.
    EXPECT_EQ(files[path], std::to_string(content.size()) + " " + hex) << path;
    ASSERT_EQ(c.m_Server.count(ClientPath(hex)), 1u) << path;
    EXPECT_EQ(c.m_Server.at(ClientPath(hex)), content) << path;
    // The closing newline belongs to the search text; it makes the match end where the fact ends.
    EXPECT_NE(c.m_Expected.find("file " + path + " " + std::to_string(content.size()) + " " + hex + "\n"),
              std::string::npos);
  }
}

// Goes from the index to the served resource: an entry is found by type and instance, and the
// digest of the expected plain bytes then gives both the value to compare and the path to fetch.
TEST(ContentGen, HashIndexReadsBackAndResourcesAreServedUnderTheirDigest) {
  const contentgen::Content_s c = Build(k_Scenario);
  // The index file is published under the MD5 of its own bytes; at() throws if nothing is served
  // at that path.
  const std::string& bytes = c.m_Server.at("rdb/full/" + c.m_sRDBHash);
  EXPECT_EQ(Md5Hex(bytes), c.m_sRDBHash);
  IOBuffer stream;
  stream.Write(bytes.data(), uint32_t(bytes.size()));
  stream.Seek(0, 0);
  RDBHashIndex_c index;
  ASSERT_TRUE(index.Read(stream));
  EXPECT_EQ(index.GetNoOfEntries(), 3u);
  // An ASSERT, because the next lines dereference the bundles at positions 0 and 1.
  ASSERT_EQ(index.GetNoOfBundles(), 2u);
  EXPECT_EQ(index.GetBundleAt(0)->m_sName.GetStdString(), "Base");
  EXPECT_TRUE(index.GetBundleAt(0)->m_bMandatory);
  EXPECT_FALSE(index.GetBundleAt(1)->m_bMandatory);

  struct Case {
    uint32_t type, instance;
    std::string content;
    uint16_t language;
  };
  // A language is two letters packed with the first in the low byte: d is 0x64 and e is 0x65, so
  // lang=de gives 0x6564. Resources without a lang option carry 0.
  const Case cases[] = {{4, 2, testsupport::TextBytes(5000), 0},
                        {1, 9, "Worte", uint16_t('d' | ('e' << 8))},
                        {1, 3, testsupport::RandomBytes(700, 2), 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + ":" + std::to_string(k.instance));
    const RDBHashEntry_t* entry = index.FindEntry(k.type, k.instance);
    ASSERT_NE(entry, nullptr);
    const std::string hex = Md5Hex(k.content);
    EXPECT_EQ(entry->m_Hash.ToHexString().GetStdString(), hex);
    EXPECT_EQ(entry->m_Language, k.language);
    EXPECT_EQ(entry->m_nFlags & 0x01u, 0x01u);  // to be downloaded whole
    // Served where the resource manager asks for it, compressed or not, and
    // decoding to the bytes the digest names.
    const std::string path = "rdb/res/" + hex.substr(0, 2) + "/" + hex.substr(2, 1) + "/" + hex.substr(3);
    ASSERT_EQ(c.m_Server.count(path), 1u);
    IOBuffer served;
    served.Write(c.m_Server.at(path).data(), uint32_t(c.m_Server.at(path).size()));
    served.Seek(0, 0);
    // Also has to succeed for resources that were served uncompressed, such as 1:9, and leave
    // their bytes as they are. The limit of 1048576 bytes is far above the largest fixture here,
    // 5000 bytes.
    ASSERT_TRUE(served.Decompress(1u << 20));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(served.GetData()), size_t(served.GetSize())), k.content);
  }
}

// The published index read field by field as its file layout gives it (not by the
// product's reader): each entry's size is the download size, the bytes the server
// serves for it, and its digest the MD5 of the plain bytes those decode to; a pack's
// size and digest are of its bytes as served. The difference of an upgrade carries
// the same sizes.
struct RawEntry_s {
  // The type comes from the header of the group a record belongs to, so it is not part of the
  // record's own bytes; the other fields are.
  uint32_t type = 0, instance = 0, size = 0, aux = 0;
  std::string hash;  // 32 hex digits
  uint8_t flags = 0;
};

// Holds a reference, so the string must outlive the reader. A read past the end clears ok and
// leaves the position where it was; ok is never set again, so a single check after a run of reads
// covers them all.
struct RawReader_s {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;
  uint32_t U32() {
    // The comma expression records the failure and returns 0 in one statement. Callers therefore
    // get a harmless number and must look at ok before they rely on it.
    if (at + 4 > bytes.size()) return ok = false, 0;
    uint32_t v = 0;
    // Assembles a little-endian number from its highest byte down: the bytes 07 00 00 00 give 0,
    // 0, 0 and finally 7. The cast to uint8_t keeps a signed char from spreading its sign bits
    // into the result.
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    at += 4;
    return v;
  }
  std::string Raw(size_t n) {
    // Too short a rest gives an empty string, never a partial one, so callers can't mistake a cut
    // field for a whole one.
    if (at + n > bytes.size()) return ok = false, std::string();
    at += n;
    return bytes.substr(at - n, n);
  }
  std::string HashHex() {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Two digits per byte, high half first: 0xAB becomes ab. The casts matter where char is
    // signed, since a negative index would otherwise read outside digits. After a failed read the
    // loop has nothing to do and the result is empty.
    for (char c : Raw(16)) hex += {digits[uint8_t(c) >> 4], digits[uint8_t(c) & 15]};
    return hex;
  }
  // One record of a type group (`extra`: language and source hash bytes) or of an RDDF group.
  RawEntry_s Entry(uint32_t type, size_t extra) {
    // The calls must stay in file order, because each one moves the position. A record has 4 + 4 +
    // 4 + 16 + 1 = 29 fixed bytes and then the extra ones.
    RawEntry_s e;
    e.type = type;
    e.instance = U32();
    e.size = U32();
    e.aux = U32();
    e.hash = HashHex();
    // Indexing position 0 is valid even when the read failed and gave an empty string: std::string
    // yields a zero character there, so the flags become 0 and ok tells of the failure.
    e.flags = uint8_t(Raw(1)[0]);
    // The result is dropped on purpose; the call is there to step over the bytes so that the next
    // record starts at the right place.
    Raw(extra);
    return e;
  }
};

// The plain bytes a served resource decodes to.
std::string Plain(const std::string& served) {
  // The limit is 64 MiB. As in Build, the check is an EXPECT because the function returns a value.
  IOBuffer b = BufferOf(served);
  EXPECT_TRUE(b.Decompress(64u << 20));
  return StringOf(b);
}

// Keeps the two meanings apart: sizes are compared with the served bytes, digests with the decoded
// ones. The pack is the exception, with both taken from its served bytes.
TEST(ContentGen, HashIndexSizesAreTheServedBytesAndDigestsThePlainOnes) {
  // Covers zlib, lzma and uncompressed resources, a type number of seven digits, and two resources
  // that live in a pack. With no index-version line, the index comes out as version 7.
  const contentgen::Content_s c = Build(
      "patch-version 1\nfolder Demo\nclient a text x\n"
      "resource 4:2 compress=zlib repeat 5000\n"
      "resource 4:3 compress=lzma repeat 4000\n"
      "resource 5:1 random 700 2\n"
      "resource 1010004:1 compress=zlib repeat 3000\n"
      "resource 6:1 text in a pack\nresource 6:2 repeat 2000\n"
      "pack compress=zlib 6:1 6:2\n");
  const std::string& file = c.m_Server.at("rdb/full/" + c.m_sRDBHash);
  RawReader_s in{file};
  // The magic and version are asserted first, since the offsets read below hold for this layout
  // alone.
  ASSERT_EQ(in.Raw(4), "RDHI");
  ASSERT_EQ(in.U32(), 7u);
  // The two initialisers run from left to right, so entries takes the first number and types the
  // second; swapping the names would swap the counts.
  const uint32_t entries = in.U32(), types = in.U32();
  EXPECT_EQ(entries, 6u);
  std::vector<RawEntry_s> read;
  // Both loops also test ok. A failed read returns 0 without moving, so without the test a damaged
  // count could keep the loop adding empty entries up to four billion times.
  for (uint32_t t = 0; t < types && in.ok; ++t) {
    const uint32_t type = in.U32(), count = in.U32();
    // Type group records carry 2 bytes of language and 16 of source hash after the fixed part, 29
    // + 18 = 47 bytes in total. A wrong number here would shift the records that follow.
    for (uint32_t i = 0; i < count && in.ok; ++i) read.push_back(in.Entry(type, 2 + 16));
  }
  ASSERT_TRUE(in.ok);
  ASSERT_EQ(read.size(), entries);
  // Keyed by type and instance. The lookup below uses at(), so an entry that the scenario did not
  // ask for throws instead of passing unnoticed.
  const std::map<std::pair<uint32_t, uint32_t>, std::string> plain = {{{4, 2}, testsupport::TextBytes(5000)},
                                                                      {{4, 3}, testsupport::TextBytes(4000)},
                                                                      {{5, 1}, testsupport::RandomBytes(700, 2)},
                                                                      {{1010004, 1}, testsupport::TextBytes(3000)},
                                                                      {{6, 1}, "in a pack"},
                                                                      {{6, 2}, testsupport::TextBytes(2000)}};
  for (const RawEntry_s& e : read) {
    SCOPED_TRACE(std::to_string(e.type) + ":" + std::to_string(e.instance));
    const std::string& bytes = plain.at({e.type, e.instance});
    EXPECT_EQ(e.hash, Md5Hex(bytes));
    // The digest check above still applies to pack members; what is skipped is the lookup of a
    // separate served file, because they have none.
    if (e.type == 6) {  // served only in the pack
      EXPECT_EQ(e.flags & 0x01u, 0u);
      continue;
    }
    // Resource digests are split into 2, 1 and 29 digits: abc12 and so on is served as
    // rdb/res/ab/c/12 and so on.
    const std::string path = "rdb/res/" + e.hash.substr(0, 2) + "/" + e.hash.substr(2, 1) + "/" + e.hash.substr(3);
    ASSERT_EQ(c.m_Server.count(path), 1u);
    const std::string& served = c.m_Server.at(path);
    EXPECT_EQ(e.size, served.size());
    EXPECT_EQ(Plain(served), bytes);
    EXPECT_EQ(e.flags & 0x01u, 0x01u);
    // Compressed ones are smaller as served than their plain bytes: the sizes differ.
    if (e.type == 4 || e.type == 1010004) {
      EXPECT_LT(e.size, bytes.size());
    }
  }
  // The pack section: type, download size, digest of the served pack, members.
  ASSERT_EQ(in.U32(), 1u);
  // The numbers are read in file order: the type 6 shared by the members, the download size, the
  // digest, then the member count 2 and the instances 1 and 2. No record size is stored in
  // between, so each read depends on the one before it.
  EXPECT_EQ(in.U32(), 6u);
  const uint32_t packSize = in.U32();
  const std::string packHash = in.HashHex();
  ASSERT_EQ(in.U32(), 2u);
  EXPECT_EQ(in.U32(), 1u);
  EXPECT_EQ(in.U32(), 2u);
  ASSERT_TRUE(in.ok);
  // Pack paths split off a two-digit folder alone, unlike resource paths, which have a further
  // one-digit level.
  const std::string packPath = "rdb/pack/" + packHash.substr(0, 2) + "/" + packHash.substr(2);
  ASSERT_EQ(c.m_Server.count(packPath), 1u);
  EXPECT_EQ(packSize, c.m_Server.at(packPath).size());
  // No decompression here: a pack's digest names the bytes as they are downloaded.
  EXPECT_EQ(Md5Hex(c.m_Server.at(packPath)), packHash);

  // The difference of an upgrade: each record's size is its resource's as served.
  const contentgen::Content_s u = Build(k_Upgrade);
  // A difference is named by the MD5 of the installed index, a dash, and the hash of the new one,
  // so it belongs to exactly this pair of versions.
  const std::string pair = Md5Hex(u.m_Client.at("RDB/RDBHashIndex.bin")) + "-" + u.m_sRDBHash;
  const std::string& diff = u.m_Server.at("rdb/diff/" + pair);
  RawReader_s d{diff};
  ASSERT_EQ(d.Raw(4), "RDDF");
  ASSERT_EQ(d.U32(), 2u);
  // This word is not checked, but it has to be read to reach the deletion count after it.
  d.U32();
  const uint32_t deletions = d.U32();
  // Steps over the deleted ids, 8 bytes for each. Widening to size_t before the multiplication
  // keeps a large count from wrapping in 32 bits where size_t is wider; it then fails the bounds
  // check.
  d.Raw(8 * size_t(deletions));
  const uint32_t groups = d.U32();
  size_t records = 0;
  for (uint32_t g = 0; g < groups && d.ok; ++g) {
    const uint32_t type = d.U32(), count = d.U32();
    for (uint32_t i = 0; i < count && d.ok; ++i, ++records) {
      // Records in a difference end after the flags, so nothing extra is skipped and one takes 29
      // bytes instead of 47.
      const RawEntry_s e = d.Entry(type, 0);
      SCOPED_TRACE(std::to_string(e.type) + ":" + std::to_string(e.instance));
      const std::string path = "rdb/res/" + e.hash.substr(0, 2) + "/" + e.hash.substr(2, 1) + "/" + e.hash.substr(3);
      ASSERT_EQ(u.m_Server.count(path), 1u);
      EXPECT_EQ(e.size, u.m_Server.at(path).size());
      EXPECT_EQ(Md5Hex(Plain(u.m_Server.at(path))), e.hash);
    }
  }
  ASSERT_TRUE(d.ok);
  // The position must be exactly at the end of the file: trailing bytes would point to a record
  // size or count read wrongly.
  EXPECT_EQ(d.at, diff.size());
  // The unchanged 1:1 has no record, and the dropped 2:8 is a deletion, so neither adds to the
  // count.
  EXPECT_EQ(records, 5u);  // 1:2, 2:7, 3:1, 4:1 changed, 5:1 new
}

// A resource left to loading on demand: index flag 0 (no whole download), still
// served under its digest, and absent from the expected end state.
TEST(ContentGen, AResourceLeftToLoadingOnDemandHasFlagZeroAndIsExpectedAbsent) {
  const contentgen::Content_s c = Build(std::string(k_Scenario) + "resource 2:1 whole=no text On demand.\n");
  RDBHashIndex_c index;
  IOBuffer stream = BufferOf(c.m_Server.at("rdb/full/" + c.m_sRDBHash));
  ASSERT_TRUE(index.Read(stream));
  const RDBHashEntry_t* onDemand = index.FindEntry(2, 1);
  ASSERT_NE(onDemand, nullptr);
  // Compared as a whole and not masked, so no other flag may be set either.
  EXPECT_EQ(onDemand->m_nFlags, 0u);
  ASSERT_NE(index.FindEntry(4, 2), nullptr);
  // The counterpart: 4:2 has no whole option and keeps the flag, which shows that the option acts
  // on its own resource and not on the entire index.
  EXPECT_EQ(index.FindEntry(4, 2)->m_nFlags, 0x01u);
  const std::string hex = Md5Hex("On demand.");
  EXPECT_EQ(c.m_Server.count("rdb/res/" + hex.substr(0, 2) + "/" + hex.substr(2, 1) + "/" + hex.substr(3)), 1u);
  EXPECT_NE(c.m_Expected.find("resource-absent 2:1\n"), std::string::npos) << c.m_Expected;
}

// The one test of the plain scenario that goes through the disk: WriteContent lays out server,
// client and expected.txt under out, and the product's parsers then read the files from there.
TEST(ContentGen, PatchDescriptionAndConfigurationReadBack) {
  TempDir_c dir;
  const contentgen::Content_s c = Build(k_Scenario);
  std::string error;
  ASSERT_TRUE(contentgen::WriteContent(c, dir.File("out"), error)) << error;

  const std::string info = testsupport::ReadFile(dir.File("out/server/Demo/PatchInfoClient.txt"));
  std::map<String, String> values;
  ParsePatchInfo(info.data(), info.size(), values);
  // A key missing from the parsed text gives an empty value through operator[], so it fails the
  // comparison without an exception.
  EXPECT_EQ(values[String("PatchVersion")].GetStdString(), "2.5");
  EXPECT_EQ(values[String("RootHash")].GetStdString(), c.m_sRootHash);
  EXPECT_EQ(values[String("RDBHash")].GetStdString(), c.m_sRDBHash);

  cfg::ConfigTree_t server;
  ASSERT_TRUE(server.ImportXMLFileWithLocal(dir.File("out/server/Demo/LocalConfig.xml")));
  // Both addresses carry the slash that the URL given to Build lacked, so a path can be appended
  // directly.
  EXPECT_EQ(server.GetValue("Universe/Client/HttpPatchAddr", ""), "http://127.0.0.1:4321/");
  EXPECT_EQ(server.GetValue("Universe/Client/ControlHttpPatchAddr", ""), "http://127.0.0.1:4321/");
  EXPECT_EQ(server.GetValue("Universe/Client/HttpPatchFolder", ""), "Demo");
  EXPECT_FALSE(server.GetValue("Universe/Client/UniverseAddr", "").empty());

  // The client reads the same version and its knobs from the file the server never replaces.
  cfg::ConfigTree_t client;
  ASSERT_TRUE(client.ImportXMLFileWithLocal(dir.File("out/client/LocalConfig.xml")));
  EXPECT_EQ(client.GetValue("Universe/Client/PatchVersion", ""), "2.5");
  // The knobs are set as 2 and 100 in the scenario and come back as text, since the configuration
  // tree returns strings here.
  EXPECT_EQ(client.GetValue("Universe/Client/HTTPMaxRetries", ""), "2");
  EXPECT_EQ(client.GetValue("Universe/Client/ProcessIdPollMs", ""), "100");
  EXPECT_EQ(testsupport::ReadFile(dir.File("out/expected.txt")), c.m_Expected);
  // The install holds nothing else.
  size_t count = 0;
  // The iterator returns folders as well as files, so the total of 2 would also grow with an empty
  // folder. LocalConfig.xml is one of the two entries.
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir.File("out/client"))) ++count;
  EXPECT_EQ(count, 2u);
}

// Runs a table of faulty scenarios through Generate, the entry point that reads the file, builds
// and writes, so that it can check both the message and the untouched disk.
TEST(ContentGen, BadScenariosAreRefusedWithTheLineAndWriteNothing) {
  // The error is a part of the message and not all of it, so cases can leave out wording that
  // varies, such as the rest of a cannot-read message.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::string head = "patch-version 1\nfolder Demo\n";
  // Faults visible in a single line are reported with its number. Those that show up once the
  // scenario is seen as a whole, such as a missing version or a bundle that names an unknown
  // resource, are expected without one.
  const Case cases[] = {
      {"unknown keyword", head + "clent a.txt text x\n", "line 3: unknown keyword 'clent'"},
      {"parent in a path", head + "client ../a.txt text x\n", "line 3: 'client' takes a relative path"},
      {"absolute path", head + "client /etc/a text x\n", "line 3: 'client' takes a relative path"},
      {"file under a file", head + "client a text x\nclient a/b text y\n", "line 4: client file a/b clashes with a"},
      {"missing source", head + "client a.txt\n", "line 3: 'client' takes"},
      {"bad source", head + "client a.txt random 10\n", "line 3: bad source 'random'"},
      {"missing file", head + "client a.txt file no/such/file\n", "line 3: cannot read"},
      {"bad resource id", head + "client a text x\nresource 1-2 text x\n", "line 4: 'resource' takes TYPE:INSTANCE"},
      {"bad language", head + "client a text x\nresource 1:2 lang=eng text x\n", "line 4: bad option 'lang=eng'"},
      {"resource twice", head + "client a text x\nresource 1:2 text x\nresource 1:2 text y\n",
       "line 5: resource 1:2 given twice"},
      {"undefined name", head + "client a file ${GAME}\n", "line 3: undefined name ${GAME}"},
      {"version twice", head + "patch-version 2\n", "line 3: 'patch-version' given twice"},
      {"markup in a knob", head + "knob Key <x>\n", "line 3: 'knob' takes"},
      {"no version", "folder Demo\nclient a text x\n", "no patch-version"},
      {"no client file", head, "no client file"},
      {"unknown bundle member", head + "client a text x\nbundle B 1:1\n", "names resource 1:1"},
      {"bundles in an old index", head + "index-version 5\nclient a text x\nresource 1:1 text x\nbundle B 1:1\n",
       "bundles need index version 6"},
      {"old file without a previous version", head + "client a text x\nold-client a text y\n",
       "old-client and old-resource need previous-version"},
      {"bad previous-version option", head + "previous-version 1 index=half\n", "line 3: 'previous-version' takes"},
      {"bad old-resource option", head + "previous-version 0\nold-resource 1:1 patch=maybe text x\n",
       "line 4: bad option 'patch=maybe'"},
      {"a pack member left to loading on demand", head + "client a text x\nresource 1:1 whole=no text x\npack 1:1\n",
       "whole=no is not for an upgrade or a pack member"},
      {"pack of two types", head + "pack 1:1 2:1\n", "line 3: the members of a pack must have one type"},
      {"pack of an unknown resource", head + "client a text x\npack 1:1\n", "pack names resource 1:1"},
      {"pack with an upgrade by difference",
       head + "previous-version 0\nclient a text x\nresource 1:1 text x\npack 1:1\n", "packs need a whole index"},
      {"prepatch patch without an installed copy",
       head + "client a text x\nresource 1:1 text x\nprepatch P patch 1:1\n", "prepatch P patches 1:1"},
      {"bad prepatch option", head + "prepatch P expiry=soon 1:1\n", "line 3: bad option 'expiry=soon'"},
      {"group of an unknown bundle", head + "client a text x\nbundle-group G B\n", "names bundle B"},
      {"client file the generator writes", head + "client FileHashes text x\n", "written by the generator itself"},
      {"client file in the database folder", head + "client rdb/le.idx text x\n", "written by the generator itself"},
      {"bad banner", head + "banner a/b.png http://x 5 text x\n", "line 3: 'banner' takes"},
      {"unknown page", head + "page help text x\n", "line 3: 'page' takes eula or notes"},
      {"bad self-update hash", head + "self-update 0 hash=maybe text x\n", "line 3: 'self-update' takes"},
      {"self-update to the same version", head + "client a text x\nself-update 1 hash=good text x\n",
       "self-update needs an installed version other than patch-version"},
  };
  // One folder serves the whole table. Since out must be absent after every case, each new case
  // starts from the same empty state.
  TempDir_c dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(testsupport::WriteFile(dir.File("bad.scenario"), k.text));
    contentgen::Content_s content;
    std::string error;
    EXPECT_FALSE(
        contentgen::Generate(dir.File("bad.scenario"), dir.File("out"), "http://127.0.0.1:1/", {}, content, error));
    // Searches for the expected part anywhere in the message and prints the full message when it
    // isn't there.
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
    // Neither the final folder nor its .partial neighbour may remain, so a refusal leaves nothing
    // to clear away before the next run.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.partial")));
  }
  // An existing output folder is left as it is.
  std::filesystem::create_directory(dir.File("out"));
  // This part has to follow the table, whose cases need out to be absent. The scenario written
  // next is valid, so the existing folder is the one reason left for a refusal.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("out/keep"), "x"));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("good.scenario"), head + "client a text x\n"));
  contentgen::Content_s content;
  std::string error;
  EXPECT_FALSE(
      contentgen::Generate(dir.File("good.scenario"), dir.File("out"), "http://127.0.0.1:1/", {}, content, error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  EXPECT_EQ(testsupport::ReadFile(dir.File("out/keep")), "x");
  // The kept file alone would not show it if new content had been added beside it, so the server
  // folder is checked too.
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/server")));
}

// The install holds the older database as the product keeps it: it opens, every
// resource is stored and current, and the stored bytes are the older ones.
TEST(ContentGen, UpgradeInstallsTheOlderDatabaseAndClientFiles) {
  // Opens the written install with the product's own database class and compares it with the
  // old-resource lines, not with the new content that is also in the scenario.
  const contentgen::Content_s c = Build(k_Upgrade);
  TempDir_c dir;
  std::string error;
  ASSERT_TRUE(contentgen::WriteContent(c, dir.File("out"), error)) << error;
  // The trailing slash is needed, as the data file's name is appended to this string directly.
  const std::string folder = dir.File("out/client/RDB/");
  const std::string oldIndex = c.m_Client.at("RDB/RDBHashIndex.bin");
  // A static call: the throttle is shared by the whole process, so it is reset before a source is
  // opened in case another test has used it.
  RDBIndexFile_c::ResetSaveThrottle();
  {
    LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String(folder.c_str()), 0, nullptr);
    ASSERT_TRUE(source.Initialise(false));
    // The database records which index it matches by the MD5 of that index file. This ties the
    // stored resources to the older version, the starting point of the upgrade.
    EXPECT_EQ(source.GetIndexFile().GetRootHash().ToHexString().GetStdString(), Md5Hex(oldIndex));
    // The data file is read in one piece, and the offsets and sizes of the locations below are
    // taken as positions in it. The fixtures are small, and this test expects them all in file 00.
    const std::string data = testsupport::ReadFile(folder + "00.rdbdata");
    // These are the sizes before the upgrade: 1:2 has 4000 bytes here and 5000 afterwards, and 4:1
    // has 300 and then 310.
    const std::map<std::pair<uint32_t, uint32_t>, std::string> old = {{{1, 1}, "same"},
                                                                      {{1, 2}, testsupport::TextBytes(4000)},
                                                                      {{2, 7}, testsupport::RandomBytes(3000, 5u)},
                                                                      {{2, 8}, testsupport::RandomBytes(800, 9u)},
                                                                      {{4, 1}, testsupport::RandomBytes(300, 4u)},
                                                                      {{3, 1}, "Worte"}};
    for (const auto& [id, bytes] : old) {
      SCOPED_TRACE(std::to_string(id.first) + ":" + std::to_string(id.second));
      RDBLocalHash* hash = nullptr;
      RDBLocation* l = source.FindLocationAndHash(ResourceID_t(id.first, id.second), &hash, nullptr, false);
      // Both results are dereferenced below, so the test stops here if either is missing.
      ASSERT_TRUE(l != nullptr && hash != nullptr);
      ASSERT_TRUE(l->IsStored());
      EXPECT_EQ(l->m_nFlags & RDBLOCATIONFLAG_OutOfDate, 0);
      EXPECT_EQ(Hex(l->m_Hash), Md5Hex(bytes));
      // Two digests are kept: the one on the location and the one recorded for the stored bytes.
      // They must agree here, because nothing has been updated yet.
      EXPECT_EQ(Hex(hash->m_StoredHash), Md5Hex(bytes));
      // Cuts out the stored form, which may be compressed, as for 1:2; that is why it is
      // decompressed before the comparison with the plain bytes.
      IOBuffer stored = BufferOf(data.substr(l->m_nOffset, l->m_nSize));
      ASSERT_TRUE(stored.Decompress(1u << 20));
      EXPECT_EQ(StringOf(stored), bytes);
    }
    EXPECT_EQ(source.GetBundleSet().GetBundleCount(), 1u);
  }
  // The installed hash index is the older version's, and the kept client-file list names the older files.
  IOBuffer indexStream = BufferOf(oldIndex);
  RDBHashIndex_c index;
  ASSERT_TRUE(index.Read(indexStream));
  // One entry for each old-resource line, including 2:8, which the new version drops.
  EXPECT_EQ(index.GetNoOfEntries(), 6u);
  const std::string& list = c.m_Client.at("FileHashes");
  CFHLReader_c reader(reinterpret_cast<const uint8_t*>(list.data()), list.size());
  ASSERT_EQ(reader.ReadHeader(), e_CFHLValid);
  std::map<std::string, std::string> files;
  ASSERT_TRUE(ReadListing(reader, "", files));
  EXPECT_EQ(files.size(), 3u);
  // The listing value is size and digest, so it starts with 3 for the three bytes of old.
  EXPECT_EQ(files["Readme.txt"], "3 " + Md5Hex("old"));
  EXPECT_EQ(c.m_Client.at("Data/Old.bin"), testsupport::RandomBytes(500, 3u));
  // The installed update manager is the published one: no self-update.
  EXPECT_EQ(c.m_Client.at("LocalConfig.xml"), c.m_Server.at("Demo/LocalConfig.xml"));
}

// The published difference turns the installed index into the new one, its
// patch index offers exactly the patches published, and each patch decodes the
// installed bytes into the new ones.
TEST(ContentGen, UpgradeDifferenceAndResourcePatchesApplyThroughTheProductsReaders) {
  // Replays an upgrade by hand: load the installed index, apply the difference, compare with the
  // published index, then look up and decode the patches one by one.
  const contentgen::Content_s c = Build(k_Upgrade);
  const std::string oldHash = Md5Hex(c.m_Client.at("RDB/RDBHashIndex.bin"));
  const std::string pair = oldHash + "-" + c.m_sRDBHash;
  // The difference and the patch index share the same name under two folders, so one pair string
  // finds both.
  ASSERT_EQ(c.m_Server.count("rdb/diff/" + pair), 1u);
  ASSERT_EQ(c.m_Server.count("rdb/diffidx/" + pair), 1u);

  IOBuffer oldStream = BufferOf(c.m_Client.at("RDB/RDBHashIndex.bin"));
  RDBHashIndex_c index;
  ASSERT_TRUE(index.Read(oldStream));
  IOBuffer diff = BufferOf(c.m_Server.at("rdb/diff/" + pair));
  // Changes index in place. From here on it stands for the new version, while published is read
  // independently from the full file as the yardstick.
  ASSERT_TRUE(index.ApplyDiff(diff));
  IOBuffer newStream = BufferOf(c.m_Server.at("rdb/full/" + c.m_sRDBHash));
  RDBHashIndex_c published;
  ASSERT_TRUE(published.Read(newStream));
  // Must be an ASSERT: the loop below runs to the published count and reads both indices at the
  // same position, so it also checks that the two are in the same order.
  ASSERT_EQ(index.GetNoOfEntries(), published.GetNoOfEntries());
  for (uint32_t i = 0; i < published.GetNoOfEntries(); ++i) {
    const RDBHashEntry_t* a = index.GetEntryAt(i);
    const RDBHashEntry_t* b = published.GetEntryAt(i);
    EXPECT_EQ(a->m_nType, b->m_nType);
    EXPECT_EQ(a->m_nInstance, b->m_nInstance);
    EXPECT_EQ(a->m_nSize, b->m_nSize);
    EXPECT_EQ(Hex(a->m_Hash), Hex(b->m_Hash));
    // 0xF7 clears bit 0x08 on the updated side, so an entry may have that bit set after the
    // difference was applied. The published side is not masked and must match in all the other
    // bits.
    EXPECT_EQ(a->m_nFlags & 0xF7u, b->m_nFlags);
  }
  EXPECT_EQ(index.FindEntry(2, 8), nullptr);

  TempDir_c dir;
  // LoadDiffIndex takes a path, so the served bytes are written to a file first.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("RDBDiffIndex.bin"), c.m_Server.at("rdb/diffidx/" + pair)));
  ASSERT_TRUE(index.LoadDiffIndex(dir.File("RDBDiffIndex.bin").c_str()));
  // Holds the plain bytes before and after, and whether a patch between them is expected to be on
  // offer.
  struct Case {
    uint32_t type, instance;
    std::string from, to;
    bool patched;
  };
  const Case cases[] = {
      {1, 2, testsupport::TextBytes(4000), testsupport::TextBytes(5000), true},
      {2, 7, testsupport::RandomBytes(3000, 5u), testsupport::RandomBytes(3100, 5u), true},
      {3, 1, "Worte", "Neue Worte", true},
      {4, 1, testsupport::RandomBytes(300, 4u), testsupport::RandomBytes(310, 4u), false},  // patch=no
  };
  size_t patches = 0;
  // rfind with position 0 tests whether the path starts with the prefix, and the true or false
  // result adds 1 or 0. The total of 3 stands for 1:2, 2:7 and 3:1, so a patch beyond those in the
  // table would be noticed.
  for (const auto& [path, bytes] : c.m_Server) patches += path.rfind("rdb/resdiff/", 0) == 0;
  EXPECT_EQ(patches, 3u);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + ":" + std::to_string(k.instance));
    MD5Digest_t from, to;
    ASSERT_TRUE(from.FromHexString(String(Md5Hex(k.from).c_str())));
    ASSERT_TRUE(to.FromHexString(String(Md5Hex(k.to).c_str())));
    // Patches are looked up by the old and new digests, not by resource id, and both digests are
    // of plain bytes.
    const RDBDiffEntry_t* offer = index.FindDiff(from, to);
    ASSERT_EQ(offer != nullptr, k.patched);
    // For 4:1 the missing offer is the expected result, so there is no patch file to check.
    if (!k.patched) continue;
    const std::string t = Md5Hex(k.to);
    // The new digest is split as in a resource path, and the old one follows whole after a dash,
    // so patches from different old versions to the same new one have different names.
    const std::string path =
        "rdb/resdiff/" + t.substr(0, 2) + "/" + t.substr(2, 1) + "/" + t.substr(3) + "-" + Md5Hex(k.from);
    ASSERT_EQ(c.m_Server.count(path), 1u);
    EXPECT_EQ(offer->m_nSize, c.m_Server.at(path).size());
    // The patch works on plain bytes: the source for 1:2 is the 4000 decoded bytes, although the
    // resource is stored with zlib.
    IOBuffer source = BufferOf(k.from), patch = BufferOf(c.m_Server.at(path)), out;
    ASSERT_TRUE(XDeltaDecode(source, patch, out, 1u << 20));
    EXPECT_EQ(StringOf(out), k.to);
  }
}

// Checks the text that describes the state after the upgrade, where things that must be gone are
// stated as facts of their own.
TEST(ContentGen, UpgradeExpectsTheNewFilesAndResourcesAndTheDroppedOnesGone) {
  const contentgen::Content_s c = Build(k_Upgrade);
  for (const char* fact :
       {"previous-version 2.9\n", "state 14\n", "file-absent Data/Old.bin\n", "resource-absent 2:8\n"})
    EXPECT_NE(c.m_Expected.find(fact), std::string::npos) << fact;
  // The client-file list is expected on the client as FileHashes, with the size and digest of the
  // list that the server publishes.
  EXPECT_NE(c.m_Expected.find("file FileHashes " + std::to_string(c.m_Server.at(ClientPath(c.m_sRootHash)).size()) +
                              " " + c.m_sRootHash + "\n"),
            std::string::npos);
  // The 7 is the length of the plain text, new one.
  EXPECT_NE(c.m_Expected.find("resource 5:1 7 " + Md5Hex("new one") + "\n"), std::string::npos);
  // A dropped file must be named as absent and must not also appear as present, so both are
  // checked.
  EXPECT_EQ(c.m_Expected.find("file Data/Old.bin"), std::string::npos);

  // By the whole index only: no difference and no patches are published.
  std::string text = k_Upgrade;
  // 20 is the length of the replaced text: 16 for the keyword, one space, and 3 for 2.9. It has to
  // change along with the version in the scenario.
  text.replace(text.find("previous-version 2.9"), 20, "previous-version 2.9 index=full");
  const contentgen::Content_s full = Build(text);
  // This prefix also covers rdb/diffidx, so the patch index is ruled out by the same check.
  for (const auto& [path, bytes] : full.m_Server) EXPECT_EQ(path.find("rdb/diff"), std::string::npos) << path;
  for (const auto& [path, bytes] : full.m_Server) EXPECT_EQ(path.find("rdb/resdiff"), std::string::npos) << path;
  // index=full changes how the update is published, while the install still holds the older
  // database.
  EXPECT_EQ(full.m_Client.count("RDB/le.idx"), 1u);
}

// Packs, prepatches and the selection files read back through the product: the
// installed database takes the published index, imports the prepatches (whole
// resources and a patch) and a pack, and then holds the new bytes.
TEST(ContentGen, PacksPrepatchesBundleGroupsAndLanguageReadBack) {
  // index=full is needed because packs are refused with an upgrade by difference. The old database
  // holds 8:1 alone, so 6:1, 6:2 and 7:1 must arrive by pack or prepatch. Group More is not a
  // default and 9:1 is French while the language is de, so 9:1 and 9:2 stay out.
  const std::string text =
      "patch-version 1\nfolder Demo\nprevious-version 0 index=full\n"
      "client a text x\n"
      "old-resource 8:1 random 2000 1\n"
      "resource 6:1 text packed one\n"
      "resource 6:2 repeat 3000\n"
      "resource 7:1 text from a prepatch\n"
      "resource 8:1 random 2100 1\n"
      "resource 9:1 lang=fr text mot\n"
      "resource 9:2 text extra\n"
      "pack compress=zlib 6:1 6:2\n"
      "prepatch Fresh 7:1\n"
      "prepatch Up expiry=4294967295 patch 8:1\n"
      "bundle Base mandatory 6:1\n"
      "bundle Extra 9:2\n"
      "bundle-group Main default Base\n"
      "bundle-group More Extra\n"
      "language de\n";
  const contentgen::Content_s c = Build(text);
  TempDir_c dir;
  std::string error;
  ASSERT_TRUE(contentgen::WriteContent(c, dir.File("out"), error)) << error;
  const std::string install = dir.File("out/client/");

  IOBuffer published = BufferOf(c.m_Server.at("rdb/full/" + c.m_sRDBHash));
  RDBHashIndex_c index;
  ASSERT_TRUE(index.Read(published));
  // The hash is the MD5 of the entire index file and so can't be a field inside it; the test sets
  // it by hand before the index is given to the database.
  ASSERT_TRUE(index.m_RootHash.FromHexString(String(c.m_sRDBHash.c_str())));
  ASSERT_EQ(index.GetPackAt(0) != nullptr, true);
  const RDBHashPack_t& pack = *index.GetPackAt(0);
  EXPECT_EQ(pack.m_nType, 6u);
  EXPECT_EQ(pack.m_cInstances.Size(), 2u);
  const std::string packHex = Hex(pack.m_Hash);
  const std::string packPath = "rdb/pack/" + packHex.substr(0, 2) + "/" + packHex.substr(2);
  ASSERT_EQ(c.m_Server.count(packPath), 1u);
  // The size in the index is that of the compressed pack as served, not the sum of its members.
  EXPECT_EQ(pack.m_nSize, c.m_Server.at(packPath).size());
  // Pack members are served only in their pack.
  EXPECT_EQ(index.FindEntry(6, 1)->m_nFlags, 0u);
  EXPECT_EQ(c.m_Server.count("rdb/res/" + Md5Hex("packed one").substr(0, 2) + "/" + Md5Hex("packed one").substr(2, 1) +
                             "/" + Md5Hex("packed one").substr(3)),
            0u);

  // Save throttle and search paths are shared by the process, so both are reset first. The install
  // folder then becomes the one search path, against which relative file names are resolved.
  RDBIndexFile_c::ResetSaveThrottle();
  IOFile::ClearSearchPaths();
  IOFile::AddSearchPath(install.c_str());
  {
    LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String((install + "RDB/").c_str()), 0, nullptr);
    ASSERT_TRUE(source.Initialise(false));
    // The order counts: the database knows only 8:1 until the published index adds the new
    // resources, and the prepatches and the pack are then brought in for those entries.
    ASSERT_TRUE(source.UpdateIndicesFromHashIndex(index));
    source.ImportPrepatches(nullptr, nullptr);
    // Stands in for a finished download, with no network involved: the URL names the pack, the
    // user data points to the database that is to receive it, and the body is the served file. The
    // callback is then called directly.
    HTTPTask_s task;
    task.m_URL = String(packPath.c_str());
    task.m_pUserData = &source;
    task.Write(c.m_Server.at(packPath).data(), uint32_t(c.m_Server.at(packPath).size()));
    EXPECT_EQ(OnResourcePackDownloaded(&task), HTTPTASKRESULT_Done);
    // One case per route: 6:1 and 6:2 come from the pack, 7:1 whole from a prepatch, and 8:1 from
    // a patch of 2000 old bytes into 2100 new ones.
    const std::map<std::pair<uint32_t, uint32_t>, std::string> wanted = {{{6, 1}, "packed one"},
                                                                         {{6, 2}, testsupport::TextBytes(3000)},
                                                                         {{7, 1}, "from a prepatch"},
                                                                         {{8, 1}, testsupport::RandomBytes(2100, 1u)}};
    for (const auto& [id, bytes] : wanted) {
      SCOPED_TRACE(std::to_string(id.first) + ":" + std::to_string(id.second));
      const RDBLocation* l = source.FindLocation(ResourceID_t(id.first, id.second), nullptr, false);
      ASSERT_TRUE(l != nullptr && l->IsStored());
      // With two digits the name has 14 characters, so 16 bytes hold it with its terminator;
      // snprintf cuts a longer one instead of overrunning.
      char name[16];
      snprintf(name, sizeof name, "RDB/%02u.rdbdata", unsigned(l->m_nRDBFile));
      // The file number comes from the location, since resources need not all be in the same data
      // file. The file is read anew for each resource, and offset and size then cut out its stored
      // bytes.
      IOBuffer stored = BufferOf(testsupport::ReadFile(install + name).substr(l->m_nOffset, l->m_nSize));
      ASSERT_TRUE(stored.Decompress(1u << 20));
      EXPECT_EQ(StringOf(stored), bytes);
    }
  }
  // The paths are static, so they are cleared again; otherwise later tests would search this
  // folder after it is gone.
  IOFile::ClearSearchPaths();
  // The expired prepatch was deleted after its import, the other one kept.
  EXPECT_FALSE(std::filesystem::exists(install + "prepatches/Fresh.prepatch"));
  // Up has the expiry 4294967295, the largest 32-bit value, so it has not expired, whereas Fresh
  // was given no expiry.
  EXPECT_TRUE(std::filesystem::exists(install + "prepatches/Up.prepatch"));

  // The bundle groups are a client file in the form the update manager loads.
  const std::string head = "file Data/Gui/Default/BundleGroups.xml ";
  // The digest of the generated file is not known beforehand, so it is taken from the expected
  // facts, and the served file is found through it.
  const size_t at = c.m_Expected.find(head);
  ASSERT_NE(at, std::string::npos);
  const std::string fact = c.m_Expected.substr(at, c.m_Expected.find('\n', at) - at);
  // A file fact reads path, size and digest, so the digest is whatever follows the last space.
  const std::string groups = c.m_Server.at(ClientPath(fact.substr(fact.rfind(' ') + 1)));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("groups.xml"), groups));
  const Ptr_c<XMLDataContainerRoot> root =
      XMLDataContainerRoot::Load(String(dir.File("groups.xml").c_str()), XMLLOAD_ExactName | XMLLOAD_NoCache);
  ASSERT_TRUE(root != nullptr);
  ASSERT_EQ(root->m_cChildren.size(), 2u);
  EXPECT_EQ(root->m_cChildren[0]->GetAttrString("name", false).GetStdString(), "Main");
  // The last argument is the opposite of the expected value in this check and in the next, so a
  // fallback to it can't make either pass.
  EXPECT_TRUE(root->m_cChildren[0]->GetAttrBool("enabledbydefault", false, false));
  EXPECT_FALSE(root->m_cChildren[1]->GetAttrBool("enabledbydefault", false, true));
  ASSERT_EQ(root->m_cChildren[1]->m_cChildren.size(), 1u);
  EXPECT_EQ(root->m_cChildren[1]->m_cChildren[0]->GetAttrString("name", false).GetStdString(), "Extra");

  // The language preference reads back as the update manager's "Language".
  ASSERT_TRUE(DistributedValueFile::LoadFromFile(String((install + "Data/Gui/Default/LanguagePrefs.xml").c_str()),
                                                 e_DValueCategoryPreferences, true));
  // The value is looked up in the global registry that the file was just loaded into, which shows
  // that the stored name is the one the lookup uses.
  EXPECT_EQ(DistributedValue_c::GetDValue(String("Language")).GetAsString().GetStdString(), "de");

  // A French resource and a bundle no group selects stay out; packed and prepatched ones are in.
  for (const char* fact : {"resource-absent 9:1\n", "resource-absent 9:2\n", "file-absent prepatches/Fresh.prepatch\n"})
    EXPECT_NE(c.m_Expected.find(fact), std::string::npos) << fact;
  // The 10 is the plain length of packed one, although the resource travels inside a compressed
  // pack.
  EXPECT_NE(c.m_Expected.find("resource 6:1 10 " + Md5Hex("packed one") + "\n"), std::string::npos);
  EXPECT_NE(c.m_Expected.find("file prepatches/Up.prepatch "), std::string::npos);
}

// The web endpoints named in the configuration serve the feed, its images and the
// pages; a self-update publishes the installer with a good, a bad or no digest.
TEST(ContentGen, BannersPagesAndSelfUpdate) {
  // Version 2 is the published one; the self-update cases below install version 1 so that the two
  // differ, as the generator demands.
  const std::string head = "patch-version 2\nfolder Demo\nclient a text x\n";
  // A banner line gives the image name, the target address, the display time and the image's
  // source. The time of the second is written as 2*3 and is expected to read back as 6.
  const contentgen::Content_s c = Build(head +
                                        "banner one.png http://127.0.0.1/a 5 random 100 1\n"
                                        "banner two.jpg http://127.0.0.1/b 2*3 text jpeg\n"
                                        "page eula text <p>Terms</p>\n"
                                        "page notes text Notes\n");
  cfg::ConfigTree_t config;
  TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"), c.m_Server.at("Demo/LocalConfig.xml")));
  ASSERT_TRUE(config.ImportXMLFileWithLocal(dir.File("LocalConfig.xml")));
  const std::string base = "http://127.0.0.1:4321/";
  EXPECT_EQ(config.GetValue("Universe/Client/BannerFeedURL", ""), base + "banners/BannerConfig.xml");
  EXPECT_EQ(config.GetValue("Universe/Client/EulaURL", ""), base + "pages/eula.html");
  EXPECT_EQ(config.GetValue("Universe/Client/PatchNotesURL", ""), base + "pages/notes.html");
  EXPECT_EQ(c.m_Server.at("pages/eula.html"), "<p>Terms</p>");
  EXPECT_EQ(c.m_Server.at("pages/notes.html"), "Notes");
  // Without a self-update, the installed configuration is byte for byte the published one, so the
  // update manager has no newer version to go to.
  EXPECT_EQ(c.m_Client.at("LocalConfig.xml"), c.m_Server.at("Demo/LocalConfig.xml"));

  ASSERT_TRUE(testsupport::WriteFile(dir.File("BannerConfig.xml"), c.m_Server.at("banners/BannerConfig.xml")));
  const Ptr_c<XMLDataContainerRoot> feed =
      XMLDataContainerRoot::Load(String(dir.File("BannerConfig.xml").c_str()), XMLLOAD_ExactName | XMLLOAD_NoCache);
  ASSERT_TRUE(feed != nullptr);
  ASSERT_EQ(feed->m_cChildren.size(), 2u);
  // Refers into the loaded document, so it is valid only as long as feed is.
  const XMLDataContainer& second = *feed->m_cChildren[1];
  EXPECT_EQ(second.m_sName.GetStdString(), "Banner");
  EXPECT_EQ(second.GetAttrString("ImageURL", false).GetStdString(), base + "banners/two.jpg");
  EXPECT_EQ(second.GetAttrString("TargetURL", false).GetStdString(), "http://127.0.0.1/b");
  EXPECT_FLOAT_EQ(second.GetAttrFloat("DisplayTime", false, 0.0f), 6.0f);
  EXPECT_EQ(c.m_Server.at("banners/two.jpg"), "jpeg");
  // The image is also expected on the client, in the banner folder, with its 4 bytes and digest.
  EXPECT_NE(c.m_Expected.find("file Data/GUI/Default/Flash/Banners/two.jpg 4 " + Md5Hex("jpeg") + "\n"),
            std::string::npos);

  // hasKey tells whether a digest is published at all, good whether it matches the installer. For
  // none there is nothing to match, so good is false as well.
  struct Case {
    const char* hash;
    bool hasKey, good;
  };
  for (const Case& k : {Case{"good", true, true}, Case{"bad", true, false}, Case{"none", false, false}}) {
    SCOPED_TRACE(k.hash);
    const contentgen::Content_s u = Build(head + "self-update 1 hash=" + k.hash + " text new patcher\n");
    EXPECT_EQ(u.m_Server.at("Demo/PatcherSetup.exe"), "new patcher");
    const std::string info = u.m_Server.at("Demo/PatchInfoClient.txt");
    std::map<String, String> values;
    ParsePatchInfo(info.data(), info.size(), values);
    // With hash=none the key must be left out entirely, not published with an empty value.
    EXPECT_EQ(values.count(String("PatcherSetupHash")), k.hasKey ? 1u : 0u);
    if (k.hasKey) {
      // Compares the outcome of the comparison, so one line serves both cases: the digest must
      // match for good and must differ for bad.
      EXPECT_EQ(values[String("PatcherSetupHash")].GetStdString() == Md5Hex("new patcher"), k.good);
    }
    EXPECT_EQ(values[String("PatchVersion")].GetStdString(), "2");
    // The install runs the older update manager.
    ASSERT_TRUE(testsupport::WriteFile(dir.File("client.xml"), u.m_Client.at("LocalConfig.xml")));
    cfg::ConfigTree_t client;
    ASSERT_TRUE(client.ImportXMLFileWithLocal(dir.File("client.xml")));
    // The installed version is the 1 given on the self-update line, while the server publishes 2.
    EXPECT_EQ(client.GetValue("Universe/Client/PatchVersion", ""), "1");
    // A missing digest is expected to end like a wrong one. The three refused facts are searched
    // for as one string, so they must stand directly after each other in this order.
    EXPECT_NE(u.m_Expected.find(k.good ? "self-update started\n" : "self-update refused\nfatal 104\nstate 10\n"),
              std::string::npos);
  }
}
