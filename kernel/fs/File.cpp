/*
 * Implements the shared groundwork of the file-system exports: the life of File objects, handle
 * lookup, completion reporting, and the facts reported about an entry. Facts come from the disc
 * tree, an open descriptor or a path below a device folder, and all three are reduced to one
 * EntryFacts. Exports check the status block's address first, do their work, then write the status
 * and signal completion, in that order.
 */
#include "kernel/fs/File.h"

#include <unistd.h>

#include <cstring>

#include "kernel/Dispatcher.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/Thread.h"
#include "platform/HostFiles.h"

namespace kernel {
namespace {

constexpr uint64_t kUnknownTime = 0x8000000000000000ull;

// Rounds up to whole 4096-byte units: 1 gives 4096, 4097 gives 8192 and 0 stays 0. The all-ones
// size of a missing entry wraps and gives 0.
uint64_t AllocationOf(uint64_t size) { return (size + 4095) & ~uint64_t(4095); }

}  // namespace

// Runs when the last reference goes, which may be later than the closing of the handle if a call
// still holds a FilePtr. The descriptor is closed before the file is removed.
File::~File() {
  if (fd >= 0) ::close(fd);
  // Never remove a device folder itself, nor anything on the game disc.
  if (deleteOnClose && !readOnly && !relative.empty() && !hostRoot.empty()) {
    int root = platform::OpenRoot(hostRoot);
    if (root >= 0) {
      platform::RemoveBeneath(root, relative, strict);
      ::close(root);
    }
  }
}

// Copies only the translation. fd, guestPath, discNode and isDirectory are left for the caller to
// set.
void File::SetHost(const PathResolution& resolution) {
  hostPath = resolution.hostPath;
  hostRoot = resolution.hostRoot;
  relative = resolution.relative;
  deviceKey = resolution.deviceKey;
  strict = resolution.strict;
  readOnly = resolution.readOnly;
}

Link::~Link() = default;

FilePtr MakeFile() { return std::make_shared<File>(); }

FilePtr LookupFile(uint32_t handle) {
  ObjectPtr object = LookupHandle(handle);
  if (!object || object->type != ObjectType::File) return nullptr;
  // The result shares ownership, so the File outlives a handle closed on another thread while the
  // caller works on it.
  return std::dynamic_pointer_cast<File>(object);
}

PathResolution ResolveGuestPath(const std::string& name, uint32_t rootHandle) {
  std::string rootPath;
  if (rootHandle != 0) {
    if (FilePtr root = LookupFile(rootHandle)) rootPath = root->guestPath;
  }
  return ResolveGuestPathFrom(name, rootPath);
}

void WriteIoStatus(uint32_t ioStatusBlock, uint32_t status, uint32_t information) {
  if (ioStatusBlock == 0) return;
  uint32_t words[2] = {status, information};
  // The result of the write is not reported, which is why callers test the address with
  // IoStatusWritable beforehand.
  WriteGuest(ioStatusBlock, words, sizeof(words));
}

bool IoStatusWritable(uint32_t ioStatusBlock) { return ioStatusBlock == 0 || GuestSpan(ioStatusBlock, 8); }

void SignalIoCompletion(uint32_t event, uint32_t apcRoutine, uint32_t apcContext, uint32_t ioStatusBlock) {
  if (event != 0) {
    if (ObjectPtr object = LookupHandle(event)) object->SetEvent();
  }
  if (apcRoutine != 0) {
    if (Thread* thread = CurrentThread()) thread->QueueApc(apcRoutine, apcContext, ioStatusBlock, 0);
  }
}

EntryFacts DiscFacts(const DiscNode& node) {
  EntryFacts facts;
  DiscImage* image = GetCurrentDiscImage();
  // Disc entries have no times of their own, so each one reports the timestamp of the image.
  facts.time = image ? image->Timestamp() : 0;
  if (node.isDirectory) {
    facts.attributes = 0x10;
  } else {
    facts.size = node.size;
    facts.allocation = AllocationOf(node.size);
  }
  return facts;
}

namespace {

// A folder reports zero sizes and attribute 0x10. A missing entry reports an all-ones size with
// allocation 0, and keeps the default attribute 0x80 like a plain file.
EntryFacts FromHostStat(const platform::HostStat& st) {
  EntryFacts facts;
  facts.time = st.haveTime ? st.lastWrite : kUnknownTime;
  if (st.exists && st.isDirectory) {
    facts.attributes = 0x10;
    return facts;
  }
  facts.size = st.exists ? st.size : ~uint64_t(0);
  facts.allocation = AllocationOf(facts.size);
  return facts;
}

}  // namespace

EntryFacts HostFacts(int rootFd, const std::string& relative, bool strict) {
  return FromHostStat(platform::StatBeneath(rootFd, relative, strict));
}

EntryFacts FileFacts(const File& file) {
  if (file.discNode) return DiscFacts(*file.discNode);
  // An open descriptor is preferred to the path, because it still refers to the same file after a
  // rename or removal.
  if (file.fd >= 0) return FromHostStat(platform::StatDescriptor(file.fd));
  int root = platform::OpenRoot(file.hostRoot);
  EntryFacts facts = FromHostStat(root >= 0 ? platform::StatBeneath(root, file.relative, file.strict)
                                            : platform::HostStat{});
  if (root >= 0) ::close(root);
  // The handle was opened as a folder, so it keeps reporting one even if the host folder has since
  // gone, instead of the all-ones size.
  if (file.isDirectory) {
    facts.size = facts.allocation = 0;
    facts.attributes = 0x10;
  }
  return facts;
}

bool FillNetworkOpenInformation(uint32_t address, const EntryFacts& facts) {
  uint8_t record[52] = {};
  for (int i = 0; i < 4; ++i) std::memcpy(record + 8 * i, &facts.time, 8);
  // Allocation comes before size here, the reverse of the order in a directory record.
  std::memcpy(record + 32, &facts.allocation, 8);
  std::memcpy(record + 40, &facts.size, 8);
  std::memcpy(record + 48, &facts.attributes, 4);
  return WriteGuest(address, record, sizeof(record));
}

}  // namespace kernel
