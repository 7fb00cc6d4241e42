/*
 * Resolves host addresses to a mapped file and offset, and picks likely return addresses off a
 * stack. ForEachMapping reads the process's mapping list through a fixed buffer, parses each line
 * into a Mapping and passes it to a visitor, which ends the walk by returning false. LocateCode
 * stops at the mapping that holds its address. FindReturnAddresses first walks the whole list for
 * code ranges and the stack's end, then reads stack words and keeps those that FollowsCall
 * accepts.
 */
#include "platform/CodeMap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

struct Mapping {
  uintptr_t start = 0, end = 0, offset = 0;
  bool readable = false, executable = false;
  // Points into the read buffer of ForEachMapping, so it is valid only during the visit and must
  // be copied to be kept.
  const char* path = "";  // not terminated; pathLength bytes
  size_t pathLength = 0;
};

// Leaves p at the first character that is not a hex digit; false when there was no digit at all.
bool ParseHex(const char*& p, const char* end, uintptr_t& out) {
  out = 0;
  const char* begin = p;
  for (; p < end; ++p) {
    const char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else break;
    out = out << 4 | digit;
  }
  return p > begin;
}

void SkipSpaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  SkipSpaces(p, end);
}

// "start-end perms offset dev inode   path"
bool ParseLine(const char* p, size_t length, Mapping& m) {
  const char* end = p + length;
  if (!ParseHex(p, end, m.start) || p >= end || *p++ != '-' || !ParseHex(p, end, m.end)) return false;
  SkipSpaces(p, end);
  if (end - p < 4) return false;
  m.readable = p[0] == 'r';
  m.executable = p[2] == 'x';
  SkipField(p, end);
  if (!ParseHex(p, end, m.offset)) return false;
  SkipSpaces(p, end);
  SkipField(p, end);  // device
  SkipField(p, end);  // inode
  // Anonymous mappings have nothing after the inode, so p is at the end and the length is 0.
  m.path = p;
  m.pathLength = size_t(end - p);
  return true;
}

// Calls visit(const Mapping&) for every mapping in address order until it
// returns false. A line longer than the buffer is cut (its path shortened).
template <typename Visit>
void ForEachMapping(Visit&& visit) {
  int fd;
  do {
    fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char buffer[4096];
  size_t have = 0;
  bool skipping = false;  // the rest of a line that was already handled
  for (;;) {
    ssize_t n = ::read(fd, buffer + have, sizeof(buffer) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buffer + start, '\n', have - start);
      if (!nl) break;
      const size_t length = size_t(static_cast<const char*>(nl) - (buffer + start));
      Mapping m;
      if (!skipping && ParseLine(buffer + start, length, m) && !visit(m)) {
        ::close(fd);
        return;
      }
      skipping = false;
      start += length + 1;
    }
    // Moves the unfinished line to the front, so the next read appends the rest of it.
    std::memmove(buffer, buffer + start, have - start);
    have -= start;
    // A full buffer here holds no newline at all: the line is visited once in its cut form, then
    // input is dropped up to its newline.
    if (have == sizeof(buffer)) {
      Mapping m;
      if (!skipping && ParseLine(buffer, have, m) && !visit(m)) {
        ::close(fd);
        return;
      }
      skipping = true;
      have = 0;
    }
  }
  ::close(fd);
}

struct Range {
  uintptr_t start, end;
};

// Whether the bytes before address (inside [start, address)) end in a call:
// E8 rel32, or FF /2 with a ModRM of 1, 2, 5 or 6 bytes in all.
bool FollowsCall(const Range& r, uintptr_t address) {
  auto byte = [&](uintptr_t back) -> int {
    // Yields -1 before the start of the range, so nothing outside the mapping is read.
    return address - back >= r.start ? *reinterpret_cast<const volatile uint8_t*>(address - back) : -1;
  };
  if (byte(5) == 0xE8) return true;
  static const uintptr_t kLengths[] = {2, 3, 6, 7};
  for (uintptr_t length : kLengths) {
    const int modrm = byte(length - 1);
    // The mask picks the ModRM reg field, which is 2 for an indirect call: FF D0 (call rax) gives
    // 0xD0 & 0x38 = 0x10. Other bytes can match by chance, so a hit is only likely.
    if (byte(length) == 0xFF && modrm >= 0 && (modrm & 0x38) == 0x10) return true;
  }
  return false;
}

}  // namespace

bool LocateCode(uintptr_t address, CodeLocation& out) {
  out = CodeLocation{};
  // The load address of the file seen last: its mapping at file offset 0.
  char basePath[sizeof(out.module)] = {};
  size_t basePathLength = 0;
  uintptr_t base = 0;
  ForEachMapping([&](const Mapping& m) {
    const size_t length = m.pathLength < sizeof(basePath) - 1 ? m.pathLength : sizeof(basePath) - 1;
    if (m.offset == 0 && m.pathLength > 0) {
      std::memcpy(basePath, m.path, length);
      basePath[length] = '\0';
      // The full length is kept although the copy is cut, so long paths of different lengths are
      // not taken for one file.
      basePathLength = m.pathLength;
      base = m.start;
    }
    if (address < m.start || address >= m.end) return true;
    out.found = true;
    std::memcpy(out.module, m.path, length);
    out.module[length] = '\0';
    const bool sameFile = m.pathLength > 0 && basePathLength == m.pathLength &&
                          std::memcmp(basePath, m.path, length) == 0;
    // With offset 0 mapped at 0x7000 and offset 0x2000 at 0x9000, address 0x9010 gives base 0x7000
    // and offset 0x2010. Without a matching first page, the base is worked out from this mapping
    // alone.
    out.base = sameFile ? base : m.start - m.offset;
    out.offset = address - out.base;
    return false;
  });
  return out.found;
}

int FindReturnAddresses(uintptr_t stackPointer, uintptr_t* out, int max, size_t maxWords) {
  // A fixed array keeps this free of allocation; code mappings beyond the first 256 are not
  // considered.
  constexpr int kMaxRanges = 256;
  Range code[kMaxRanges];
  int ranges = 0;
  uintptr_t stackEnd = 0;
  ForEachMapping([&](const Mapping& m) {
    if (m.readable && m.executable && ranges < kMaxRanges) code[ranges++] = {m.start, m.end};
    if (stackPointer >= m.start && stackPointer < m.end && m.readable) stackEnd = m.end;
    return true;
  });
  if (!stackEnd || max <= 0) return 0;
  int found = 0;
  // Rounds down to a word boundary, 0x1005 to 0x1000; mappings start on page boundaries, so this
  // stays inside the stack's mapping.
  uintptr_t at = stackPointer & ~uintptr_t(7);
  for (size_t i = 0; i < maxWords && at + 8 <= stackEnd && found < max; ++i, at += 8) {
    const uintptr_t word = *reinterpret_cast<const volatile uintptr_t*>(at);
    for (int r = 0; r < ranges; ++r) {
      // The start itself is excluded, since no call instruction inside the range could come before
      // it.
      if (word > code[r].start && word < code[r].end) {
        if (FollowsCall(code[r], word)) out[found++] = word;
        break;
      }
    }
  }
  return found;
}

}  // namespace platform
