#pragma once
// Raw ".bxml" bytes for tests and the fuzz corpus, written field by field so that
// damaged and foreign-order files can be made as easily as sound ones.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One 16-byte node record.
std::string BXMLNodeBytes(int32_t firstChild, int32_t attributes, int32_t value, uint16_t childCount,
                          uint16_t attributeCount, bool bigEndian = false);
// One 8-byte attribute record.
std::string BXMLAttributeBytes(int32_t name, int32_t value, bool bigEndian = false);
// A file: magic, version, the root count (version 3), the block size (versions 2 and 3;
// the block's length plus `sizeDelta`), then the block.
std::string BXMLFileBytes(uint32_t version, const std::string& block, uint32_t rootCount = 1, bool bigEndian = false,
                          int64_t sizeDelta = 0);
// A sound block: <a k="v">t</a> (root element "a", attribute k="v", text child "t").
std::string BXMLSampleBlock(bool bigEndian = false);

// Named inputs for the binary XML reader: sound files of every version and byte order,
// damaged blocks and text XML.
std::vector<std::pair<std::string, std::string>> BXMLSeedFiles();
// Writes the seeds into `folder` (created); false on failure.
bool WriteBXMLSeedCorpus(const std::string& folder);

}  // namespace testsupport
