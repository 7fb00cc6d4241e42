// The file-system exports that open, delete and control files, and the
// symbolic-link exports. Transfers are in FileTransfer.cpp, information in
// FileInformation.cpp, listings in DirectoryListing.cpp.
#include <unistd.h>

#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"
#include "kernel/Handles.h"
#include "kernel/ObjectNames.h"
#include "kernel/fs/File.h"
#include "kernel/fs/FileOpen.h"
#include "platform/HostFiles.h"

namespace kernel {
namespace {

using namespace fsstatus;

// Unlike IoStatusWritable, this rejects address 0: it is for outputs the caller must supply.
bool Writable(uint32_t address, uint32_t size) { return address != 0 && GuestSpan(address, size) != nullptr; }

}  // namespace

// FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize,
// FileAttributes, ShareAccess, CreateDisposition, CreateOptions.
KERNEL_EXPORT(190, NtCreateFile, Stdcall, 9) {
  uint32_t handleOut = args.U32(1), attributes = args.U32(3), ioStatus = args.U32(4);
  // Both outputs are checked before anything is opened; otherwise a file could be created or
  // truncated with no way to hand back its handle.
  if (!Writable(handleOut, 4) || !IoStatusWritable(ioStatus)) return AccessViolation;
  std::string name;
  uint32_t root = 0;
  if (!ReadObjectAttributes(attributes, name, root)) return AccessViolation;
  // Only the disposition and the options are passed on. Desired access, allocation size, file
  // attributes and share access have no effect on the result.
  return OpenFileForCreate(name, root, handleOut, ioStatus, args.U32(8), args.U32(9));
}

// FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, OpenOptions.
KERNEL_EXPORT(202, NtOpenFile, Stdcall, 6) {
  // Separate from the counter in ObOpenObjectByName, so neither export uses up the other's count.
  static std::atomic<int> missingLogged{0};
  uint32_t handleOut = args.U32(1), attributes = args.U32(3), ioStatus = args.U32(4);
  if (!Writable(handleOut, 4) || !IoStatusWritable(ioStatus)) return AccessViolation;
  std::string name;
  uint32_t root = 0;
  if (!ReadObjectAttributes(attributes, name, root)) return AccessViolation;
  return OpenExistingObject(name, root, handleOut, ioStatus, args.U32(6), missingLogged);
}

// ObjectAttributes, ObjectType, ParseContext, Handle.
KERNEL_EXPORT(243, ObOpenObjectByName, Stdcall, 4) {
  static std::atomic<int> missingLogged{0};
  uint32_t attributes = args.U32(1), objectType = args.U32(2), parseContext = args.U32(3), handleOut = args.U32(4);
  if (attributes == 0 || handleOut == 0) return InvalidParameter;
  // Tests the address and also makes sure that the caller finds 0 in the handle, not stale data,
  // if a later step fails.
  if (!WriteU32(handleOut, 0)) return AccessViolation;
  if (parseContext != 0) KESTREL_FS_LOG_CAPPED(8, 1, "ObOpenObjectByName: parse context %08X ignored", parseContext);
  std::string name;
  uint32_t root = 0;
  if (!ReadObjectAttributes(attributes, name, root)) return AccessViolation;
  // Shared ending for objects found without the file system. The type is compared before
  // InsertHandle, so a mismatch creates no handle that nobody would close.
  auto publish = [&](const ObjectPtr& object) {
    if (!MatchesObjectType(objectType, *object)) return TypeMismatch;
    WriteU32(handleOut, InsertHandle(object));
    return Success;
  };
  // An empty name refers to the root handle's own object, which then gets a second handle. With
  // neither name nor root there is nothing to open.
  if (name.empty()) {
    if (root == 0) return NameInvalid;
    ObjectPtr object = LookupHandle(root);
    return object ? publish(object) : InvalidHandle;
  }
  // Named kernel objects win over symbolic links, and links win over files. Changing the order
  // would change what a name used by two of them opens.
  if (ObjectPtr named = FindNamedObject(name)) return publish(named);
  std::string target = QuerySymbolicLink(name);
  if (!target.empty()) {
    auto link = std::make_shared<Link>();
    link->target = target;
    return publish(link);
  }
  // Stops a request for another kind of object here, before its name is tried as a file path.
  if (IsNonFileObjectType(objectType)) return TypeMismatch;
  // The 0 for the status block is allowed because the write helpers skip that address; this export
  // has no such parameter.
  return OpenExistingObject(name, root, handleOut, 0, 0, missingLogged);
}

// ObjectAttributes. The game disc and the device folders cannot be removed.
KERNEL_EXPORT(195, NtDeleteFile, Stdcall, 1) {
  std::string name;
  uint32_t root = 0;
  if (!ReadObjectAttributes(args.U32(1), name, root)) return AccessViolation;
  PathResolution r = ResolveGuestPath(name, root);
  if (r.nameTooLong) return NameTooLong;
  // A read-only path counts as denied only if it maps to a host path. Without one it falls through
  // to the next test and reports NameNotFound.
  if (r.onDisc || (r.readOnly && !r.hostPath.empty()) || r.IsDeviceRoot()) return AccessDenied;
  if (r.hostPath.empty()) return NameNotFound;
  // The removal works relative to this descriptor, which has to stay open until RemoveBeneath
  // returns and is closed on success and failure alike.
  int rootFd = OpenResolutionRoot(r);
  bool removed = rootFd >= 0 && platform::RemoveBeneath(rootFd, r.relative, r.strict);
  if (rootFd >= 0) ::close(rootFd);
  // Any failure of the host, including a device folder that cannot be opened, is reported as
  // NameNotFound.
  return removed ? Success : NameNotFound;
}

// FileHandle, IoStatusBlock. Writes go straight to the host with pwrite, so
// there is no buffer of ours to flush.
KERNEL_EXPORT(198, NtFlushBuffersFile, Stdcall, 2) {
  if (!IoStatusWritable(args.U32(2))) return AccessViolation;
  // The lock is taken and released within this statement: the flush only waits for an operation
  // already running on the file.
  if (FilePtr file = LookupFile(args.U32(1))) std::lock_guard<std::mutex> lock(file->lock);
  WriteIoStatus(args.U32(2), Success, 0);
  return Success;
}

// FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, FsControlCode,
// InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength.
KERNEL_EXPORT(200, NtFsControlFile, Stdcall, 10) {
  if (!IoStatusWritable(args.U32(5))) return AccessViolation;
  WriteIoStatus(args.U32(5), Success, 0);
  return Success;
}

// As NtFsControlFile with IoControlCode.
KERNEL_EXPORT(196, NtDeviceIoControlFile, Stdcall, 10) {
  uint32_t ioStatus = args.U32(5), code = args.U32(6), output = args.U32(9), outputLength = args.U32(10);
  KESTREL_FS_LOG_CAPPED(16, 1, "NtDeviceIoControlFile: code %08X", code);
  if (!IoStatusWritable(ioStatus)) return AccessViolation;
  if (output != 0 && outputLength != 0) {
    // Clears the whole buffer first, so codes without a case below return zeros, and so do any
    // bytes past the 24 of the geometry.
    if (!FillGuest(output, 0, outputLength)) return AccessViolation;
    if (code == 0x70000 && outputLength >= 24) {
      // The first two words are the low and high halves of the cylinder count. 1000 cylinders of
      // 255 tracks, 63 sectors and 512 bytes describe a disk of 8,225,280,000 bytes.
      uint32_t geometry[6] = {1000, 0, 12, 255, 63, 512};  // i64 Cylinders, MediaType, tracks, sectors, bytes
      WriteGuest(output, geometry, sizeof(geometry));
    }
  }
  WriteIoStatus(ioStatus, Success, outputLength);
  return Success;
}

// SymbolicLinkName, DeviceName. An empty link name would capture every path.
KERNEL_EXPORT(67, IoCreateSymbolicLink, Stdcall, 2) {
  return AddSymbolicLink(ReadGuestAnsiString(args.U32(1)), ReadGuestAnsiString(args.U32(2))) ? Success : NameInvalid;
}

// SymbolicLinkName.
KERNEL_EXPORT(69, IoDeleteSymbolicLink, Stdcall, 1) {
  return RemoveSymbolicLink(ReadGuestAnsiString(args.U32(1))) ? Success : NameNotFound;
}

// LinkHandle, ObjectAttributes. The handle keeps the target as it is now.
KERNEL_EXPORT(203, NtOpenSymbolicLinkObject, Stdcall, 2) {
  uint32_t handleOut = args.U32(1);
  if (!Writable(handleOut, 4)) return AccessViolation;
  std::string name;
  uint32_t root = 0;
  if (!ReadObjectAttributes(args.U32(2), name, root)) return AccessViolation;
  // The name is looked up on its own; the root handle read with it plays no part.
  std::string target = QuerySymbolicLink(name);
  if (target.empty()) return NameNotFound;
  auto link = std::make_shared<Link>();
  link->target = target;
  WriteU32(handleOut, InsertHandle(link));
  return Success;
}

// LinkHandle, LinkTarget (ANSI string to fill), ReturnedLength.
KERNEL_EXPORT(215, NtQuerySymbolicLinkObject, Stdcall, 3) {
  ObjectPtr object = LookupHandle(args.U32(1));
  if (!object || object->type != ObjectType::Link) return InvalidHandle;
  // The type test above makes this cast valid, and the reference stays good because object holds
  // the link for the rest of the call.
  const std::string& target = static_cast<Link&>(*object).target;
  GuestCountedString string;
  if (!ReadCountedStringHeader(args.U32(2), string)) return InvalidParameter;
  uint32_t returned = args.U32(3);
  // The length is reported before the size test, so a caller with too small a buffer learns what
  // it needs: a 28-byte target with room for 16 returns 28 and BufferTooSmall.
  if (returned != 0 && !WriteU32(returned, uint32_t(target.size()))) return AccessViolation;
  if (target.size() > string.maximumLength) return BufferTooSmall;
  if (!WriteGuest(string.buffer, target.data(), target.size())) return AccessViolation;
  // The cast loses nothing, since the size was just checked against the string's maximum length, a
  // 16-bit count. The target is copied without a terminating zero, so the guest has to rely on
  // this length.
  string.length = uint16_t(target.size());
  WriteCountedStringHeader(args.U32(2), string);
  return Success;
}

}  // namespace kernel
