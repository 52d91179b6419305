// Query operations of the configuration tree: wild-card and pattern enumerations,
// relative look-up and formatting, the strict look-up and copying indexed elements.

#include <boost/regex.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Config/ConfigTree.h"
#include "CoreString/String.h"

namespace cfg {
namespace {

constexpr const char* k_Channel = "ConfigTree";
constexpr const char* k_Source = "CoreIO\\ConfigTree";
constexpr uint32_t k_AssertFlags = e_AssertReturnOnDebug;

// Text goes through "%s" so that a percent sign in a key or value is not taken as a format
// directive. Callers build the text before the level is tested, so a trace costs its string work
// even when nothing is printed.
void Trace(int level, const std::string& text) {
  if (dbShouldPrint(level, k_Channel)) dbPrint(level, k_Channel, "%s\n", text.c_str());
}

// An assertion whose text is the expression line followed by the message line.
void Report(const char* expression, const std::string& message, int line) {
  const std::string text = message.empty() ? std::string(expression) : std::string(expression) + "\n" + message;
  vkReportAt(text.c_str(), k_Source, line, k_AssertFlags);
}

// Matches the marker together with the '/' after it, so splitting on it leaves a remainder without
// a leading slash. The static is compiled once, at first use.
const boost::regex& WildCardPattern() {
  static const boost::regex s_Pattern("\\[\\*\\](/|$)", boost::regex::perl);
  return s_Pattern;
}

// Used with a whole-string match: a trailing '/' is allowed, and group 1 is the last name without
// its index. "Servers/Server[2]/" gives "Server"; a name with a character outside \w, such as '-',
// makes the match fail.
const boost::regex& KeyNamePattern() {
  static const boost::regex s_Pattern("(?:\\w+(?:\\[\\d+\\])?/)*(\\w+)(\\[\\d+\\])?/?", boost::regex::perl);
  return s_Pattern;
}

// The lazy group ends at the first ')' and the blanks around the key fall outside it, so "( Host
// )" captures "Host".
const boost::regex& EmbeddedKeyPattern() {
  static const boost::regex s_Pattern("\\(\\s*(.*?)\\s*\\)", boost::regex::perl);
  return s_Pattern;
}

// Index 0 is left out, as a key without an index means element 0: "Servers", "Server", 2 gives
// "Servers/Server[2]", while index 0 gives "Servers/Server".
std::string ElementPath(const std::string& prefix, const std::string& name, size_t index) {
  std::string path = prefix.empty() ? name : prefix + "/" + name;
  if (index > 0) path += "[" + std::to_string(index) + "]";
  return path;
}

}  // namespace

void ConfigTree_t::ValueEnumeration(const std::string& key, ValueList_t& out, bool includeElementZero) const {
  boost::sregex_token_iterator i(key.begin(), key.end(), WildCardPattern(), -1), j;
  if (i == j) {
    Report("i!=j", "no wild cards found in the string \"" + key + "\"", 509);
    return;
  }
  // Token -1 selects the text between matches: "Servers/Server[*]/Port" yields "Servers/Server"
  // and then "Port". For "Servers/Server[*]" there is no second token, so the rest stays empty and
  // the element's own value is read.
  const std::string cPreKey = *i++;
  const std::string cPostKey = i != j ? std::string(*i) : std::string();
  if (!(cPostKey.empty() || cPostKey[0] != '/')) Report("cPostKey.empty() || cPostKey[0]!='/'", "", 517);
  Trace(DB_INFO2, "ValueEnumeration: cPreKey is '" + cPreKey + "' PostKey is '" + cPostKey + "'");

  const Children_t* pMap = nullptr;
  ConfigKeyPart_t subKey;
  if (!FindParent(cPreKey, pMap, subKey) || !pMap) return;
  // FindParent also reports where an incomplete walk ended, so the name still has to be looked up
  // in that map.
  const auto found = pMap->find(subKey.cKey);
  if (found == pMap->end()) return;
  const Elements_t& elements = found->second;
  for (size_t n = 0; n < elements.size(); ++n) {
    if (!elements[n] || (n == 0 && !includeElementZero)) continue;
    // The read starts at the element itself, which has no link to its siblings, so element 0 of
    // this list does not fill in for a missing value. Such an element is still listed, with empty
    // text.
    const std::string text = cPostKey.empty() ? elements[n]->m_sValue : elements[n]->GetValue(cPostKey, std::string());
    out.emplace_back(text, static_cast<int32_t>(n));
  }
}

// Depth-first walk that reports leaves only: a node with children is descended into whether or not
// its name matches, and its own value is not listed. The pattern is tested against the bare name,
// the filter against the full path with indices. Results come in name order, then index order.
void ConfigTree_t::EnumerateNode(const boost::regex& pattern, const std::string& prefix, const String* filter,
                                 PathValueList_t& out) const {
  for (const auto& [name, elements] : m_cChildren) {
    bool matched = false;
    try {
      matched = boost::regex_match(name, pattern);
    } catch (const std::exception&) {
      matched = false;  // too complex for this name
    }
    for (size_t n = 0; n < elements.size(); ++n) {
      const ConfigTree_t* element = elements[n].get();
      if (!element) continue;
      const std::string path = ElementPath(prefix, name, n);
      if (!element->m_cChildren.empty()) {
        element->EnumerateNode(pattern, path, filter, out);
      } else if (matched && (!filter || String(path.c_str()).Find(*filter) >= 0)) {
        out.emplace_back(path, element->m_sValue);
      }
    }
  }
}

ConfigTree_t::PathValueList_t ConfigTree_t::Enumerate(const std::string& pattern, const std::string& prefix) const {
  PathValueList_t out;
  // With no_except a malformed pattern sets a status instead of throwing, so a bad pattern ends in
  // a log line and an empty list.
  const boost::regex re(pattern, boost::regex::perl | boost::regex::no_except);
  if (re.status() != 0) {
    dbPrint(DB_ERROR, k_Channel, "Enumerate: invalid pattern \"%s\"\n", pattern.c_str());
    return out;
  }
  EnumerateNode(re, prefix, nullptr, out);
  return out;
}

ConfigTree_t::PathValueList_t ConfigTree_t::Enumerate(const std::string& pattern, const String& filter) const {
  PathValueList_t out;
  const boost::regex re(pattern, boost::regex::perl | boost::regex::no_except);
  if (re.status() != 0) {
    dbPrint(DB_ERROR, k_Channel, "Enumerate: invalid pattern \"%s\"\n", pattern.c_str());
    return out;
  }
  EnumerateNode(re, std::string(), &filter, out);
  return out;
}

std::string ConfigTree_t::GetKeyName(const std::string& key) {
  boost::smatch match;
  if (boost::regex_match(key, match, KeyNamePattern())) return match[1].str();
  return std::string();
}

std::string ConfigTree_t::JoinKey(const std::string& context, const std::string& key) {
  if (context.empty()) return key;  // the root: no separator in front
  return context.back() == '/' ? context + key : context + "/" + key;
}

std::string ConfigTree_t::KeyTail(const std::string& key) {
  const size_t slash = key.find('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Drops the first part of the key when it repeats the context's last name. In context
// "Servers/Server[2]", "Server/Port" becomes "Port", but "Server[2]/Port" stays, because the first
// part is compared with its index. A key of one part also stays as it is, since KeyTail returns it
// whole.
std::string ConfigTree_t::StripContextName(const std::string& context, const std::string& key) {
  const size_t slash = key.find('/');
  const std::string first = slash == std::string::npos ? key : key.substr(0, slash);
  return first == GetKeyName(context) ? KeyTail(key) : key;
}

std::string ConfigTree_t::FindValueRelative(const std::string& contextIn, const std::string& keyIn) const {
  std::string context = contextIn;
  std::string key = keyIn;
  for (;;) {
    // Tested on each round because stripping can produce it. "Server/Kind" from
    // "Servers/Server[2]/Log" finds nothing there, climbs to "Servers/Server[2]/", is cut to
    // "Kind" and answers "Server".
    if (key == "Kind") return GetKeyName(context);
    const std::string joined = JoinKey(context, key);
    Trace(DB_INFO2, "FindValueRelative looking for " + joined);
    const std::string value = GetValue(joined, std::string());
    // An empty value counts as not set, so the climb goes on past it; at the root the result is
    // returned even when empty.
    if (!value.empty() || context.empty()) return value;
    // Up one context (every step shortens it, so the climb ends at the root).
    std::string parent;
    ParentKey(context, parent);
    key = StripContextName(parent, key);
    context = parent;
  }
}

// With Host "box" and Port "80", "( Host ):( Port )" becomes "box:80". A key without a value is
// replaced by nothing. Inserted values are not scanned again, because the search resumes behind
// the match in the source text.
std::string ConfigTree_t::FormatValue(const std::string& text, const std::string& context) const {
  std::string out;
  std::string::const_iterator start = text.begin();
  boost::smatch match;
  while (boost::regex_search(start, text.end(), match, EmbeddedKeyPattern())) {
    // FindValueRelative strips a repeated name only after climbing, so the starting context's own
    // name has to be removed here.
    const std::string key = StripContextName(context, match[1].str());
    Trace(DB_INFO2, "Format key " + key + " found.");
    const std::string value = FindValueRelative(context, key);
    Trace(DB_INFO2, "Found value in '" + context + "' context : " + key + " = " + value);
    Trace(DB_INFO1, "Match length registers as " + std::to_string(match.length(0)));
    out.append(start, match[0].first);
    out += value;
    start = match[0].second;
  }
  out.append(start, text.end());
  return out;
}

const ConfigTree_t* ConfigTree_t::WalkKeyParts(const std::vector<ConfigKeyPart_t>& parts) const {
  const ConfigTree_t* node = this;
  for (const ConfigKeyPart_t& part : parts) {
    const auto found = node->m_cChildren.find(part.cKey);
    if (found == node->m_cChildren.end()) return nullptr;
    const Elements_t& elements = found->second;
    // FindNode passes negative indices through, including its -1 for a number beyond 32 bits, and
    // relies on them missing here.
    if (part.nIndex < 0 || static_cast<size_t>(part.nIndex) >= elements.size() || !elements[part.nIndex])
      return nullptr;
    node = elements[part.nIndex].get();
  }
  return node;
}

const ConfigTree_t* ConfigTree_t::FindNode(const std::string& cKeyString, const ConfigTree_t* defaultNode) const {
  if (!((!cKeyString.empty()) && cKeyString[0] != '/' && cKeyString[cKeyString.size() - 1] != '/'))
    Report("(!cKeyString.empty()) && cKeyString[0]!='/' && cKeyString[cKeyString.size()-1]!='/'",
           "Invalid KeyString \"" + cKeyString + "\"", 252);

  // Parts are split at the first index of 0: those before it go to leading, the rest to trailing.
  // "Server[2]/Port" gives {Server[2]} and {Port}. A nonzero index after a part without one, as in
  // "Servers/Server[2]", ends the look-up with the default node.
  std::vector<ConfigKeyPart_t> leading, trailing;
  bool bSeenDefaultIndex = false;
  size_t start = 0;
  for (;;) {
    const size_t slash = cKeyString.find('/', start);
    const std::string part = cKeyString.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    ConfigKeyPart_t cKeyPart;
    cKeyPart.cKey = part;
    if (!part.empty() && part.back() == ']') {
      const size_t nIndexStart = part.rfind('[');
      if (nIndexStart == std::string::npos) {
        Report("nIndexStart!=std::string::npos",
               "Invalid KeyString, could not find matching [] \"" + cKeyString + "\" (\"" + part + "\")", 273);
      } else {
        char* zIndexEnd = nullptr;
        const long index = strtol(part.c_str() + nIndexStart + 1, &zIndexEnd, 10);
        const bool endsAtBracket = zIndexEnd != nullptr && *zIndexEnd == ']';
        const bool inRange = index >= INT32_MIN && index <= INT32_MAX;
        if (!(endsAtBracket && index > 0 && inRange))
          Report("zIndexEnd!=NULL && *zIndexEnd==']' && cKeyPart.nIndex>0",
                 "Invalid KeyString, invalid index \"" + cKeyString + "\" (\"" + part + "\")", 278);
        // "[]" and "[0]" are reported but still read as element 0. Without a number ending at the
        // bracket, the whole text, brackets included, stays as the name.
        if (endsAtBracket) {
          cKeyPart.cKey = part.substr(0, nIndexStart);
          cKeyPart.nIndex = inRange ? static_cast<int32_t>(index) : -1;  // out of range walks nowhere
        }
      }
    }
    if (cKeyPart.cKey.empty())
      Report("!cKeyPart.cKey.empty()", "Invalid KeyString, found empty path \"" + cKeyString + "\" (\"" + part + "\")",
             286);
    if (cKeyPart.nIndex == 0) bSeenDefaultIndex = true;
    if (!bSeenDefaultIndex) {
      leading.push_back(cKeyPart);
    } else if (cKeyPart.nIndex != 0) {
      Report("!bSeenDefaultIndex",
             "Invalid KeyString, found specific index after default index: \"" + cKeyString + "\"", 291);
      return defaultNode;
    } else {
      trailing.push_back(cKeyPart);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }

  // Looks up the first `count` parts of c followed by those of t; the search below varies only
  // these two inputs.
  auto walk = [this](const std::vector<ConfigKeyPart_t>& c, size_t count, const std::vector<ConfigKeyPart_t>& t) {
    std::vector<ConfigKeyPart_t> parts(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(count));
    parts.insert(parts.end(), t.begin(), t.end());
    return WalkKeyParts(parts);
  };

  if (const ConfigTree_t* node = walk(leading, leading.size(), trailing)) return node;

  // Search the default elements, zeroing indices from the innermost outwards.
  if (trailing.empty() && !leading.empty()) {
    // When each part carries an index, the last one moves over with index 0: each candidate below
    // ends in the trailing parts, and the loop does not run without one.
    trailing.push_back(leading.back());
    trailing.back().nIndex = 0;
    leading.pop_back();
  }
  // For "A[1]/B[2]/C" the order after the exact miss is A[1]/B/C, A[1]/C, A/B/C, A/C, C. Each
  // round then moves one name from trailing to leading, so plain names in the middle can be
  // dropped too: "B/C" ends by trying "C".
  while (!trailing.empty()) {
    // A copy, because the zeroing below must not change the indices the next round starts from.
    std::vector<ConfigKeyPart_t> c = leading;
    while (!c.empty() && c.back().nIndex == 0) {
      c.pop_back();
      if (const ConfigTree_t* node = walk(c, c.size(), trailing)) return node;
    }
    for (size_t k = 0; k < c.size(); ++k) {
      c[c.size() - 1 - k].nIndex = 0;
      // At most the k+1 parts already zeroed are dropped from the end, so a part that still has
      // its own index is kept.
      for (size_t i = 0; i <= k + 1 && i <= c.size(); ++i)
        if (const ConfigTree_t* node = walk(c, c.size() - i, trailing)) return node;
    }
    leading.push_back(trailing.front());
    trailing.erase(trailing.begin());
  }
  return defaultNode;
}

// `copy` turns true at the first element of index above 0 and stays true for its whole subtree.
// With "Server/Port" and "Server[2]/Port" set in the source, only the second is stored. It starts
// false at the root, so the empty key is never written. Empty values are skipped and leave
// existing ones alone.
void ConfigTree_t::MergeIndexedNode(const ConfigTree_t& node, bool copy, const std::string& key) {
  if (copy && !node.m_sValue.empty()) {
    printf("inserting %s into %s\n", node.m_sValue.c_str(), key.c_str());
    SetValue(key, node.m_sValue);
  }
  for (const auto& [name, elements] : node.m_cChildren) {
    for (size_t n = 0; n < elements.size(); ++n) {
      if (!elements[n]) continue;
      MergeIndexedNode(*elements[n], copy || n > 0, ElementPath(key, name, n));
    }
  }
}

void ConfigTree_t::MergeIndexedElements(const ConfigTree_t& other) {
  if (&other == this) return;  // a tree merged into itself would grow while it is walked
  MergeIndexedNode(other, false, std::string());
}

}  // namespace cfg
