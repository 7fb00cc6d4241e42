// File and volume information: NtQueryInformationFile, NtSetInformationFile,
// NtQueryFullAttributesFile, NtQueryVolumeInformationFile and
// IoQueryVolumeInformation. No record is ever written past the Length the
// title gave.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "kernel/fs/File.h"
#include "kernel/fs/FileOpen.h"
#include "platform/HostFiles.h"

namespace kernel {
namespace {

using namespace fsstatus;
constexpr uint32_t InfoLengthMismatch = 0xC0000004;

// Staging area for one reply. It starts zeroed, so a field that no Put fills reaches the title as
// 0. Put checks no bounds, so offset plus sizeof(T) must stay within 64; the largest record built
// here is 40 bytes.
struct Record {
  uint8_t bytes[64] = {};
  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof(T));
  }
};

// Gives the exact record size per class, used as the least Length, the number of bytes copied and
// the Information count. 0 marks an unknown class, which skips the length check and ends in the
// caller's default branch.
uint32_t QueryInformationSize(uint32_t infoClass) {
  switch (infoClass) {
    case 4: return 40;
    case 5: return 24;
    case 14: return 8;
    case 16:
    case 22: return 4;
    case 34: return 56;
    default: return 0;
  }
}

// Runs with file.lock held by NtSetInformationFile. The record holds the replace byte at 0, the
// root directory handle at 4 and the new name at 8.
uint32_t RenameFile(File& file, uint32_t information) {
  uint8_t replace = 0;
  uint32_t rootDirectory = 0;
  std::string name;
  if (!TryRead(information, replace) || !TryRead(information + 4, rootDirectory) ||
      !TryReadGuestAnsiString(information + 8, name)) {
    return AccessViolation;
  }
  PathResolution target = ResolveGuestPath(name, rootDirectory);
  if (target.nameTooLong) return NameTooLong;
  if (target.hostPath.empty()) return PathNotFound;
  // An empty relative path means the open object is a root folder itself, which cannot be moved; a
  // device root cannot be the target either.
  if (target.readOnly || file.relative.empty() || target.IsDeviceRoot()) return AccessDenied;
  // Source and target may lie under different roots, so each gets its own descriptor, and both are
  // closed below on every path.
  int from = platform::OpenRoot(file.hostRoot);
  int to = OpenResolutionRoot(target);
  bool ok = false;
  // This value stands when either root fails to open, so that case ends as AccessDenied.
  int error = EACCES;
  if (from >= 0 && to >= 0) {
    // Without the replace byte an existing target is a collision. The same wish goes to the rename
    // as its last argument, so an EEXIST from there maps to NameCollision too.
    if (!replace && platform::StatBeneath(to, target.relative, target.strict).exists) {
      error = EEXIST;
    } else {
      ok = platform::RenameBeneath(from, file.relative, file.strict, to, target.relative, target.strict, !replace);
      // Saved at once, because the close calls below may change errno.
      error = errno;
    }
  }
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  if (!ok) return error == EEXIST ? NameCollision : AccessDenied;
  // The guest path is kept across SetHost, so the object moves to the new host location but still
  // carries the guest path it had before the rename.
  std::string guestPath = file.guestPath;
  file.SetHost(target);
  file.guestPath = guestPath;
  return Success;
}

uint32_t SetFileSize(File& file, uint32_t information, bool allocationOnly) {
  uint64_t value = 0;
  if (!TryRead(information, value)) return AccessViolation;
  // An object without a descriptor has nothing to resize, so the request counts as done.
  if (file.fd < 0) return Success;
  // Values with the top bit set would turn negative as off_t, so they are refused before
  // ftruncate.
  if (int64_t(value) < 0) return InvalidParameter;
  platform::HostStat st = platform::StatDescriptor(file.fd);
  // If the stat fails, the size counts as the largest value. No accepted request reaches that, so
  // the early return below is not taken and ftruncate is tried.
  uint64_t size = st.exists ? st.size : ~uint64_t(0);
  // An allocation request may only shrink the file. With 1000 bytes in it, a value of 4096 changes
  // nothing and 512 cuts it to 512; an end-of-file request goes on to ftruncate in both cases.
  if (allocationOnly && value >= size) return Success;
  if (::ftruncate(file.fd, off_t(value)) != 0 && !file.writable) return AccessDenied;
  return Success;
}

uint32_t SetCompletion(File& file, uint32_t information, uint32_t length) {
  if (length < 8) return InvalidParameter;
  uint32_t record[2];
  if (!ReadGuest(information, record, sizeof(record))) return AccessViolation;
  // A zero port handle detaches the file from its port, and the key is cleared with it.
  if (record[0] == 0) {
    file.completionPort.reset();
    file.completionKey = 0;
    return Success;
  }
  ObjectPtr port = LookupHandle(record[0]);
  if (!port) return InvalidHandle;
  if (port->type != ObjectType::IoCompletion) return TypeMismatch;
  // TransferFile posts to this port with this key when a request names no APC routine. The handle
  // is resolved once here, so transfers do not look it up again.
  file.completionPort = port;
  file.completionKey = record[1];
  return Success;
}

// A stable creation time for host volumes, so their serial number does not
// change from one call to the next.
uint64_t HostVolumeTime() {
  // Set on the first call and kept for the life of the process; the language makes that first
  // initialisation thread-safe.
  static const uint64_t time = uint64_t(GetSystemTime());
  return time;
}

}  // namespace

// FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass.
KERNEL_EXPORT(211, NtQueryInformationFile, Stdcall, 5) {
  // The handle, status block, length and buffer are checked in this order, and a failure at any of
  // them returns its status without filling in the status block.
  FilePtr file = LookupFile(args.U32(1));
  if (!file) return InvalidHandle;
  uint32_t ioStatus = args.U32(2), buffer = args.U32(3), length = args.U32(4), infoClass = args.U32(5);
  if (!IoStatusWritable(ioStatus)) return AccessViolation;
  // Held to the end, because transfers move currentOffset and a rename changes the host path under
  // the same lock.
  std::lock_guard<std::mutex> lock(file->lock);
  uint32_t need = QueryInformationSize(infoClass);
  if (need != 0 && length < need) return InfoLengthMismatch;
  // Clears the full Length, not only the record, and so also proves the buffer writable. Class 14
  // with a Length of 32 gives 8 bytes of offset followed by 24 zero bytes.
  if (!FillGuest(buffer, 0, length)) return AccessViolation;
  Record r;
  EntryFacts facts = FileFacts(*file);
  switch (infoClass) {
    case 4:
      // One time serves all four time fields, at offsets 0, 8, 16 and 24; the attributes follow at
      // 32 and the last 4 bytes stay 0.
      for (int i = 0; i < 4; ++i) r.Put<uint64_t>(8 * size_t(i), facts.time);
      r.Put<uint32_t>(32, facts.attributes);
      break;
    case 5:
      r.Put<uint64_t>(0, facts.allocation);
      r.Put<uint64_t>(8, facts.size);
      r.Put<uint32_t>(16, 1);
      r.Put<uint8_t>(21, file->isDirectory ? 1 : 0);
      break;
    case 14:
      r.Put<int64_t>(0, file->currentOffset);
      break;
    // These two classes succeed with a reply of four zero bytes.
    case 16:
    case 22:
      break;
    case 34:
      FillNetworkOpenInformation(buffer, facts);  // the buffer is zeroed: its last 4 bytes stay 0
      // This class fills the guest buffer directly and must return here: the shared copy below
      // would overwrite it with the empty Record.
      WriteIoStatus(ioStatus, Success, need);
      return Success;
    default:
      KESTREL_FS_LOG_CAPPED(8, 1, "NtQueryInformationFile: class %u", infoClass);
      return InvalidParameter;
  }
  WriteGuest(buffer, r.bytes, need);
  WriteIoStatus(ioStatus, Success, need);
  return Success;
}

// FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass.
KERNEL_EXPORT(226, NtSetInformationFile, Stdcall, 5) {
  FilePtr file = LookupFile(args.U32(1));
  if (!file) return InvalidHandle;
  uint32_t ioStatus = args.U32(2), information = args.U32(3), length = args.U32(4), infoClass = args.U32(5);
  if (!IoStatusWritable(ioStatus)) return AccessViolation;
  std::lock_guard<std::mutex> lock(file->lock);
  // On disc entries and read-only files just these three classes pass, since none of them touches
  // stored data. Any other class, even an unknown one, gets AccessDenied before the switch.
  if ((file->discNode || file->readOnly) && infoClass != 4 && infoClass != 14 && infoClass != 30) return AccessDenied;
  uint32_t status = Success;
  switch (infoClass) {
    // Accepted without reading the record, so the times and attributes in it have no effect.
    case 4:
      break;
    case 10:
      status = RenameFile(*file, information);
      break;
    case 13: {
      uint8_t deleteFile = 0;
      if (!TryRead(information, deleteFile)) return AccessViolation;
      if (deleteFile && file->relative.empty()) return AccessDenied;  // a device folder stays
      // Only a flag on the object changes here. A zero byte withdraws an earlier request,
      // including one made through the open option 0x1000.
      file->deleteOnClose = deleteFile != 0;
      break;
    }
    case 14:
      // The next transfer that gives no byte offset, or a negative one, starts at this position.
      if (!TryRead(information, file->currentOffset)) return AccessViolation;
      break;
    case 19:
    case 20:
      // Class 19 is the allocation size and can only shrink the file; class 20 sets the end of
      // file.
      status = SetFileSize(*file, information, infoClass == 19);
      break;
    case 30:
      status = SetCompletion(*file, information, length);
      break;
    default:
      KESTREL_FS_LOG_CAPPED(8, 1, "NtSetInformationFile: class %u", infoClass);
      return InvalidParameter;
  }
  // Failures are told by the return value alone; the status block is then left as it was.
  if (status == Success) WriteIoStatus(ioStatus, Success, 0);
  return status;
}

// ObjectAttributes, FileInformation (FILE_NETWORK_OPEN_INFORMATION).
KERNEL_EXPORT(210, NtQueryFullAttributesFile, Stdcall, 2) {
  std::string name;
  uint32_t root = 0;
  if (!ReadObjectAttributes(args.U32(1), name, root)) return AccessViolation;
  uint32_t buffer = args.U32(2);
  // All 56 bytes are checked before the path is resolved, so a bad buffer fails first and the
  // writes at the end need no check.
  if (!GuestSpan(buffer, 56)) return AccessViolation;
  PathResolution r = ResolveGuestPath(name, root);
  if (r.nameTooLong) return NameTooLong;
  EntryFacts facts;
  bool found = false;
  // Disc entries are answered from their node and need no descriptor; everything else needs a host
  // path and a stat beneath its root.
  if (r.onDisc && r.discNode) {
    facts = DiscFacts(*r.discNode);
    found = true;
  } else if (!r.hostPath.empty()) {
    int rootFd = OpenResolutionRoot(r);
    if (rootFd >= 0 && platform::StatBeneath(rootFd, r.relative, r.strict).exists) {
      facts = HostFacts(rootFd, r.relative, r.strict);
      found = true;
    }
    if (rootFd >= 0) ::close(rootFd);
  }
  if (!found) {
    KESTREL_FS_LOG_CAPPED(200, 1, "missing %s", name.c_str());
    return NameNotFound;
  }
  // The four bytes after FileAttributes are zeroed too, not left as they were.
  FillGuest(buffer, 0, 56);
  FillNetworkOpenInformation(buffer, facts);
  return Success;
}

// FileHandle, IoStatusBlock, FsInformation, Length, FsInformationClass:
// constants for every volume.
KERNEL_EXPORT(218, NtQueryVolumeInformationFile, Stdcall, 5) {
  // The handle in argument 1 is not looked up, as the reply does not depend on the volume.
  uint32_t ioStatus = args.U32(2), buffer = args.U32(3), length = args.U32(4), infoClass = args.U32(5);
  if (!IoStatusWritable(ioStatus)) return AccessViolation;
  uint32_t need = infoClass == 1 ? 18 : infoClass == 3 ? 24 : infoClass == 5 ? 16 : infoClass == 7 ? 32 : 0;
  if (need != 0 && length < need) return InfoLengthMismatch;
  if (!FillGuest(buffer, 0, length)) return AccessViolation;
  Record r;
  uint32_t information = 0;
  switch (infoClass) {
    case 1:
      r.Put<uint32_t>(8, 0x12345678);
      information = 24;
      break;
    case 3:
      // 0x100000 units of 32 sectors of 512 bytes make 16 GiB in total, and 0x80000 units make 8
      // GiB free.
      r.Put<uint64_t>(0, 0x100000);
      r.Put<uint64_t>(8, 0x80000);
      r.Put<uint32_t>(16, 32);
      r.Put<uint32_t>(20, 512);
      information = 24;
      break;
    case 5:
      r.Put<uint32_t>(4, 42);
      r.Put<uint32_t>(8, 4);
      // The name is copied without a terminator; the 4 at offset 8 is its length, and 12 + 4 gives
      // the 16 bytes needed.
      std::memcpy(r.bytes + 12, "FATX", 4);
      information = 16;
      break;
    case 7:
      // The same volume as in class 3, but with the free count given twice, at offsets 8 and 16.
      r.Put<uint64_t>(0, 0x100000);
      r.Put<uint64_t>(8, 0x80000);
      r.Put<uint64_t>(16, 0x80000);
      r.Put<uint32_t>(24, 32);
      r.Put<uint32_t>(28, 512);
      information = 32;
      break;
    default:
      KESTREL_FS_LOG_CAPPED(8, 1, "NtQueryVolumeInformationFile: class %u", infoClass);
      return InvalidParameter;
  }
  WriteGuest(buffer, r.bytes, need);
  WriteIoStatus(ioStatus, Success, information);
  return Success;
}

// FileObject, FsInformationClass, Length, FsInformation, ReturnedLength.
KERNEL_EXPORT(76, IoQueryVolumeInformation, Stdcall, 5) {
  static std::atomic<int> classLogged{0};
  uint32_t fileObject = args.U32(1), infoClass = args.U32(2), length = args.U32(3), buffer = args.U32(4);
  uint32_t returned = args.U32(5);
  // Cleared first, so a call that fails before the size is known reports 0.
  if (returned != 0 && !WriteU32(returned, 0)) return AccessViolation;
  // Only a header already bound to an object names a file object; anything
  // else is not bound here (that would write into the title's memory).
  if (fileObject == 0 || ReadU32(fileObject + kHeaderBindMarker) != kBindMarker) return InvalidParameter;
  ObjectPtr object = ObjectFromGuest(fileObject);
  if (!object) return InvalidParameter;
  if (object->type != ObjectType::File) return TypeMismatch;
  if (buffer == 0) return InvalidParameter;
  File& file = static_cast<File&>(*object);
  bool onDisc;
  std::string hostPath;
  {
    // Held only to copy the two values, as a rename can change the host path; the slower image and
    // free-space queries run without it.
    std::lock_guard<std::mutex> lock(file.lock);
    onDisc = file.discNode || file.readOnly;
    hostPath = file.hostPath;
  }
  DiscImage* image = GetCurrentDiscImage();
  uint64_t total = 0, available = 0, time = HostVolumeTime();
  // A read-only host folder counts as disc too. Without a mounted image it takes its space from
  // the host, yet is still counted in 2048-byte units below.
  if (onDisc && image) {
    total = image->FileSize();
    time = image->Timestamp();
  } else {
    std::string where = hostPath.empty() ? "." : hostPath;
    // An empty host path is measured at the current directory, and a failed query reports an empty
    // volume.
    if (!platform::SpaceOf(where, total, available)) total = available = 0;
  }
  uint32_t sectorsPerUnit = onDisc ? 1 : 32, bytesPerSector = onDisc ? 2048 : 512;
  const char* fsName = onDisc ? "XDVDFS" : "FATX";
  // The shift must match the unit size above: 1 * 2048 is 1 << 11 and 32 * 512 is 1 << 14. A host
  // volume of 1 GiB thus gives 65536 units.
  int shift = onDisc ? 11 : 14;
  uint64_t units = total >> shift, free = available >> shift;
  // Folds the total and the volume time into 32 bits. Free space is left out, so writing files
  // does not change the serial number, and 0 is replaced by 1.
  uint64_t x = units ^ time;
  uint32_t serial = uint32_t(x) ^ uint32_t(x >> 32);
  if (serial == 0) serial = 1;

  uint32_t need;
  Record r;
  switch (infoClass) {
    case 1:
      need = 18;
      r.Put<uint64_t>(0, time);
      r.Put<uint32_t>(8, serial);
      break;
    case 3:
      need = 24;
      r.Put<uint64_t>(0, units);
      r.Put<uint64_t>(8, free);
      r.Put<uint32_t>(16, sectorsPerUnit);
      r.Put<uint32_t>(20, bytesPerSector);
      break;
    case 4:
      need = 8;
      r.Put<uint32_t>(0, onDisc ? 2 : 7);
      r.Put<uint32_t>(4, onDisc ? 0x22 : 0x20);
      break;
    case 5:
      // The length follows the name: 18 bytes for XDVDFS and 16 for FATX, with no terminator.
      need = 12 + uint32_t(std::strlen(fsName));
      r.Put<uint32_t>(4, onDisc ? 64 : 42);
      r.Put<uint32_t>(8, uint32_t(std::strlen(fsName)));
      std::memcpy(r.bytes + 12, fsName, std::strlen(fsName));
      break;
    case 7:
      need = 32;
      r.Put<uint64_t>(0, units);
      r.Put<uint64_t>(8, free);
      r.Put<uint64_t>(16, free);
      r.Put<uint32_t>(24, sectorsPerUnit);
      r.Put<uint32_t>(28, bytesPerSector);
      break;
    default:
      if (classLogged.fetch_add(1) < 8) app::LogPrint(1, "IoQueryVolumeInformation: class %u", infoClass);
      return InvalidInfoClass;
  }
  // The needed size is told before Length is tested, so a caller can learn it from a short buffer.
  // Class 3 with a Length of 8 returns BufferTooSmall, reports 24 and leaves the buffer untouched.
  if (returned != 0) WriteU32(returned, need);
  if (length < need) return BufferTooSmall;
  if (!WriteGuest(buffer, r.bytes, need)) return AccessViolation;
  return Success;
}

}  // namespace kernel
