/*
 * Takes a snapshot of the process's mappings into static arrays and answers address lookups from
 * it. ReadProcessMaps first fetches the start of the argument area, then loads the maps text, cuts
 * it into lines in place and has ParseLine fill one region per line; BuildModules then folds the
 * regions that have a file path into modules. Region and module paths point into the text buffer,
 * so the next ReadProcessMaps changes what earlier results refer to. The lookups see only the
 * latest snapshot.
 */
#include "Platform/DebugHelp/ProcessMaps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vkDebugHelp_n {
namespace {

constexpr size_t k_MapsBufferSize = 1 << 20;
char s_MapsText[k_MapsBufferSize];
MapRegion_s s_Regions[k_MaxMapRegions];
int s_nRegions = 0;
Module_s s_Modules[k_MaxModules];
int s_nModules = 0;
char s_StatText[4096];
uintptr_t s_nArgumentArea = 0;

bool ParseHex(char*& p, uint64_t& o_nValue) {
  uint64_t v = 0;
  int digits = 0;
  // Leaves p on the first character that is not a hex digit, so that ParseLine can check the
  // separator there: "1f-" gives 0x1f with p on '-'.
  for (;; ++p, ++digits) {
    char c = *p;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  o_nValue = v;
  return digits > 0;
}

void SkipField(char*& p) {
  while (*p != ' ' && *p != '\n' && *p != '\0') ++p;
  while (*p == ' ') ++p;
}

bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  // Both texts must have ended together: "/a" against "/ab" stops at '\0' and 'b' and is unequal.
  return *a == *b;
}

// Parses one line "start-end perms offset dev inode   path" ending at '\n' (made '\0').
bool ParseLine(char* line, MapRegion_s& o_Region) {
  char* p = line;
  uint64_t start, end, offset;
  if (!ParseHex(p, start) || *p != '-') return false;
  ++p;
  if (!ParseHex(p, end) || *p != ' ') return false;
  ++p;
  // Tested from left to right, so a line that ends early is refused before anything past its
  // terminator is read.
  if (p[0] == '\0' || p[1] == '\0' || p[2] == '\0') return false;
  o_Region.m_bReadable = p[0] == 'r';
  o_Region.m_bWritable = p[1] == 'w';
  o_Region.m_bExecutable = p[2] == 'x';
  SkipField(p);
  if (!ParseHex(p, offset)) return false;
  while (*p == ' ') ++p;
  SkipField(p);  // device
  SkipField(p);  // inode
  o_Region.m_nStart = start;
  o_Region.m_nEnd = end;
  o_Region.m_nOffset = offset;
  // The rest of the line, blanks included, without a copy; it is empty when nothing follows the
  // inode.
  o_Region.m_pPath = p;
  return true;
}

void BuildModules() {
  s_nModules = 0;
  for (int i = 0; i < s_nRegions; ++i) {
    const MapRegion_s& r = s_Regions[i];
    // Skips anonymous memory, whose path is empty, and bracketed names such as "[stack]".
    if (r.m_pPath[0] != '/') continue;
    Module_s* found = nullptr;
    for (int m = 0; m < s_nModules; ++m)
      if (SameText(s_Modules[m].m_pPath, r.m_pPath)) {
        found = &s_Modules[m];
        break;
      }
    if (found != nullptr) {
      // Widens the module to cover this mapping as well. Mappings 0x1000-0x2000 and 0x5000-0x6000
      // of one path become 0x1000-0x6000, so FindModule also reports the module for addresses in
      // the gap between them.
      if (r.m_nStart < found->m_nBase) found->m_nBase = r.m_nStart;
      if (r.m_nEnd > found->m_nEnd) found->m_nEnd = r.m_nEnd;
    } else if (s_nModules < k_MaxModules) {
      s_Modules[s_nModules++] = Module_s{r.m_nStart, r.m_nEnd, r.m_pPath};
    }
  }
}

// Fields 48 (arg_start) and 50 (env_start) of /proc/self/stat; the lower, or 0.
uintptr_t ReadArgumentAreaStart() {
  int fd;
  do {
    fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  size_t used = 0;
  for (;;) {
    if (used >= sizeof s_StatText - 1) break;
    ssize_t n = read(fd, s_StatText + used, sizeof s_StatText - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  s_StatText[used] = '\0';
  // The command name (field 2) may hold blanks and parentheses: fields count from its last ')'.
  char* p = nullptr;
  for (char* q = s_StatText; *q != '\0'; ++q)
    if (*q == ')') p = q;
  if (p == nullptr) return 0;
  ++p;
  uint64_t fields[2] = {0, 0};
  // Steps over the fields one by one, since only their order identifies them. Counting starts at
  // 3, the first field after the command name; a field that does not start with a digit, such as
  // the state letter, counts as 0.
  for (int field = 3; field <= 50 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    uint64_t v = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) v = v * 10 + static_cast<uint64_t>(*p - '0');
    while (*p != ' ' && *p != '\0') ++p;
    if (field == 48) fields[0] = digits ? v : 0;
    if (field == 50) fields[1] = digits ? v : 0;
  }
  if (fields[0] == 0 || fields[1] == 0) return 0;
  return static_cast<uintptr_t>(fields[0] < fields[1] ? fields[0] : fields[1]);
}

}  // namespace

uintptr_t GetArgumentAreaStart() { return s_nArgumentArea; }

bool ReadProcessMaps() {
  s_nArgumentArea = ReadArgumentAreaStart();
  // Cleared before the open, so a failure leaves an empty snapshot instead of the previous one.
  s_nRegions = 0;
  s_nModules = 0;
  int fd;
  do {
    fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t used = 0;
  for (;;) {
    // One byte stays free for the terminator that ends the line loop below.
    if (used >= k_MapsBufferSize - 1) break;
    ssize_t n = read(fd, s_MapsText + used, k_MapsBufferSize - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  s_MapsText[used] = '\0';
  char* line = s_MapsText;
  while (*line != '\0' && s_nRegions < k_MaxMapRegions) {
    char* eol = line;
    while (*eol != '\n' && *eol != '\0') ++eol;
    // Must be noted before the newline is overwritten, or each line would look like the last.
    bool last = *eol == '\0';
    *eol = '\0';
    // A cut last line (full buffer) is dropped.
    if (!(last && used >= k_MapsBufferSize - 1) && ParseLine(line, s_Regions[s_nRegions])) ++s_nRegions;
    if (last) break;
    line = eol + 1;
  }
  BuildModules();
  return s_nRegions > 0;
}

int GetMapRegionCount() { return s_nRegions; }
const MapRegion_s& GetMapRegion(int index) { return s_Regions[index]; }

const MapRegion_s* FindMapRegion(uintptr_t address) {
  for (int i = 0; i < s_nRegions; ++i)
    if (address >= s_Regions[i].m_nStart && address < s_Regions[i].m_nEnd) return &s_Regions[i];
  return nullptr;
}

int GetModuleCount() { return s_nModules; }
const Module_s& GetModule(int index) { return s_Modules[index]; }

const Module_s* FindModule(uintptr_t address) {
  for (int i = 0; i < s_nModules; ++i)
    if (address >= s_Modules[i].m_nBase && address < s_Modules[i].m_nEnd) return &s_Modules[i];
  return nullptr;
}

}  // namespace vkDebugHelp_n
