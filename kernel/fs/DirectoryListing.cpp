// NtQueryDirectoryFile: one FILE_DIRECTORY_INFORMATION per call from a
// snapshot listing built on the first call (or a restart) and walked with a
// cursor under the directory object's lock.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"
#include "kernel/fs/File.h"
#include "kernel/fs/NamePattern.h"
#include "platform/HostFiles.h"

namespace kernel {
namespace {

using namespace fsstatus;

// Refills the listing from scratch and rewinds the cursor, so a restart may bring a different
// pattern. Disc matches are pointers into the image's tree, already in sibling order, and are
// valid only while that tree stays loaded; host matches are copied names that need sorting here.
// The caller holds the directory's lock.
void BuildListing(File& dir, const std::string& pattern) {
  dir.hostListing.clear();
  dir.discListing.clear();
  if (dir.discNode) {
    for (const DiscNode& child : dir.discNode->children) {
      if (MatchFileNamePattern(pattern, child.name)) dir.discListing.push_back(&child);
    }
  } else {
    int root = platform::OpenRoot(dir.hostRoot);
    std::vector<std::string> names;
    if (root >= 0 && platform::ListBeneath(root, dir.relative, dir.strict, names)) {
      for (const std::string& name : names) {
        // The pattern is tested against the Latin-1 form of the name, the same form the guest
        // later receives.
        if (!MatchFileNamePattern(pattern, Utf8ToLatin1(name))) continue;
        std::string relative = dir.relative.empty() ? name : dir.relative + "/" + name;
        // On a partition, a link leading outside reads as absent: not listed.
        if (dir.strict && !platform::StatBeneath(root, relative, true).exists) continue;
        dir.hostListing.push_back({name, std::move(relative)});
      }
      // Byte order of the UTF-8 names: the code-point order of the names.
      std::sort(dir.hostListing.begin(), dir.hostListing.end(),
                [](const HostListingEntry& a, const HostListingEntry& b) { return a.name < b.name; });
    }
    if (root >= 0) ::close(root);
  }
  // Reached on failure too: a folder that cannot be opened or listed becomes an empty listing and
  // is not tried again until a restart.
  dir.listingCursor = 0;
  dir.listingBuilt = true;
}

}  // namespace

// FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, FileInformation,
// Length, FileInformationClass, FileMask, RestartScan.
KERNEL_EXPORT(207, NtQueryDirectoryFile, Stdcall, 10) {
  FilePtr dir = LookupFile(args.U32(1));
  if (!dir || !dir->isDirectory) return InvalidHandle;
  uint32_t event = args.U32(2), apcRoutine = args.U32(3), apcContext = args.U32(4), ioStatus = args.U32(5);
  uint32_t buffer = args.U32(6), length = args.U32(7), infoClass = args.U32(8), mask = args.U32(9);
  // Only the low byte carries the flag: 0x100 means no restart, 0x101 means restart.
  bool restart = (args.U32(10) & 0xFF) != 0;
  if (!IoStatusWritable(ioStatus)) return AccessViolation;

  std::lock_guard<std::mutex> lock(dir->lock);
  if (infoClass != 1) {
    KESTREL_FS_LOG_CAPPED(8, 1, "NtQueryDirectoryFile: class %u", infoClass);
    return InvalidParameter;
  }
  // The mask is read only here. Later calls walk the same snapshot whatever mask they pass, unless
  // they restart.
  if (restart || !dir->listingBuilt) {
    std::string pattern;
    if (mask != 0 && !TryReadGuestAnsiString(mask, pattern)) return AccessViolation;
    BuildListing(*dir, pattern.empty() ? "*" : pattern);
  }
  size_t count = dir->discNode ? dir->discListing.size() : dir->hostListing.size();
  if (dir->listingCursor >= count) {
    // A cursor still at 0 means that nothing matched at all. Once three matches have been walked,
    // the next call gets NoMoreFiles; with no match, the first call gets NoSuchFile. The cursor
    // does not move here, so repeating the call repeats the answer.
    uint32_t status = dir->listingCursor != 0 ? NoMoreFiles : NoSuchFile;
    WriteIoStatus(ioStatus, status, 0);
    SignalIoCompletion(event, apcRoutine, apcContext, ioStatus);
    return status;
  }

  size_t index = size_t(dir->listingCursor);
  std::string name;
  EntryFacts facts;
  if (dir->discNode) {
    const DiscNode& node = *dir->discListing[index];
    name = node.name;
    facts = DiscFacts(node);
  } else {
    const HostListingEntry& entry = dir->hostListing[index];
    name = Utf8ToLatin1(entry.name);
    int root = platform::OpenRoot(dir->hostRoot);
    facts = HostFacts(root, entry.relative, dir->strict);
    if (root >= 0) ::close(root);
  }
  // 64 fixed bytes, then the name without a terminator: an eight-character name needs 72.
  uint32_t need = 64 + uint32_t(name.size());
  if (length >= need && !GuestSpan(buffer, need)) return AccessViolation;  // the entry stays for a retry
  ++dir->listingCursor;
  if (length < need) return BufferTooSmall;

  std::vector<uint8_t> record(need, 0);
  // The four times at offsets 8, 16, 24 and 32 share one value. Bytes 0 to 7 stay zero, as no
  // further record follows in the buffer.
  for (int i = 0; i < 4; ++i) std::memcpy(record.data() + 8 + 8 * i, &facts.time, 8);
  std::memcpy(record.data() + 40, &facts.size, 8);
  std::memcpy(record.data() + 48, &facts.allocation, 8);
  std::memcpy(record.data() + 56, &facts.attributes, 4);
  uint32_t nameLength = uint32_t(name.size());
  std::memcpy(record.data() + 60, &nameLength, 4);
  std::memcpy(record.data() + 64, name.data(), name.size());
  WriteGuest(buffer, record.data(), need);
  // The record and status block are written before the event is set, so a woken waiter finds both
  // complete.
  WriteIoStatus(ioStatus, Success, need);
  SignalIoCompletion(event, apcRoutine, apcContext, ioStatus);
  return Success;
}

}  // namespace kernel
