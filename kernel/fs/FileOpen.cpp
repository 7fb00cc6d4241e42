// The opening exports: NtCreateFile, NtOpenFile and ObOpenObjectByName.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

// Closes a root descriptor when the scope ends.
struct RootFd {
  // Stays -1 when the root cannot be opened, which callers must test. Each object owns its
  // descriptor, so it must not be copied and must outlive the helpers that borrow fd.
  int fd = -1;
  explicit RootFd(const PathResolution& r) : fd(OpenResolutionRoot(r)) {}
  ~RootFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the failure to the status block and hands the status back, so callers can return it in
// one step. Information is 5 for a missing name, 4 for a name that already exists and 0 otherwise.
uint32_t Fail(uint32_t ioStatusBlock, uint32_t status, uint32_t information) {
  WriteIoStatus(ioStatusBlock, status, information);
  return status;
}

// Inserts the object, writes its handle and the status block.
uint32_t Publish(const FilePtr& file, uint32_t handleOut, uint32_t ioStatusBlock, uint32_t information) {
  // Must be the last step of an open: once the handle is inserted other threads can reach the
  // object, so every field has to be set before. The output addresses were checked by the exports,
  // so the writes are not tested again.
  uint32_t handle = InsertHandle(file);
  WriteU32(handleOut, handle);
  WriteIoStatus(ioStatusBlock, Success, information);
  return Success;
}

// Builds the object without a descriptor; callers open one for files and leave folders without.
// The requested name stands in when the resolution carries no guest path.
FilePtr HostObject(const PathResolution& r, const std::string& name, bool isDirectory) {
  FilePtr file = MakeFile();
  file->SetHost(r);
  file->guestPath = NormalizeGuestPath(r.guestPath.empty() ? name : r.guestPath);
  file->isDirectory = isDirectory;
  return file;
}

// Opens an existing host file for reading and writing, else (when it is not
// to be truncated) for reading only.
bool OpenExisting(File& file, int root, int extraFlags) {
  file.fd = platform::OpenBeneath(root, file.relative, O_RDWR | extraFlags, 0, file.strict);
  // Taken from the read-write attempt alone, so a file that opens only through the fallback keeps
  // writable false. SetFileSize looks at this flag when ftruncate fails.
  file.writable = file.fd >= 0;
  if (file.fd < 0 && extraFlags == 0) {
    file.fd = platform::OpenBeneath(root, file.relative, O_RDONLY, 0, file.strict);
  }
  return file.fd >= 0;
}

// The game folder: as on the disc, entries open for reading only and nothing
// is ever created, overwritten or removed.
uint32_t OpenReadOnlyHost(const PathResolution& r, const std::string& name, uint32_t handleOut, uint32_t ioStatusBlock,
                          uint32_t disposition, uint32_t options) {
  RootFd root(r);
  platform::HostStat st = platform::StatBeneath(root.fd, r.relative, r.strict);
  if (root.fd < 0 || !st.exists) {
    // Dispositions 1 and 4 need an existing entry, so the name is reported missing. The others
    // would have to create it, which is refused here.
    if (disposition == 1 || disposition == 4) {
      KESTREL_FS_LOG_CAPPED(200, 1, "missing %s", name.c_str());
      return Fail(ioStatusBlock, NameNotFound, 5);
    }
    return Fail(ioStatusBlock, AccessDenied, 0);
  }
  // Only 1 and 3 leave an existing entry unchanged; every other disposition would replace it or
  // insist on a new one.
  if (disposition != 1 && disposition != 3) return Fail(ioStatusBlock, AccessDenied, 0);
  // Bit 0x40 asks for a file and bit 1 for a folder. Options 0x60 mask to 0x40 and refuse a
  // folder, while 0x41 lets it through.
  if ((options & 0x41) == 0x40 && st.isDirectory) return Fail(ioStatusBlock, FileIsADirectory, 0);
  FilePtr file = HostObject(r, name, st.isDirectory);
  if (!st.isDirectory) {
    file->fd = platform::OpenBeneath(root.fd, r.relative, O_RDONLY, 0, r.strict);
    if (file->fd < 0) return Fail(ioStatusBlock, AccessDenied, 0);
  }
  return Publish(file, handleOut, ioStatusBlock, 1);
}

uint32_t CreateHostDirectory(const PathResolution& r, const std::string& name, int root, bool exists,
                             uint32_t handleOut, uint32_t ioStatusBlock, uint32_t disposition, uint32_t options) {
  // Information tells the title what happened: 1 for opened, 2 for created. An existing folder is
  // opened as it is for every disposition except 2.
  uint32_t information = 1;
  if (exists) {
    if (disposition == 2) return Fail(ioStatusBlock, NameCollision, 4);
    if ((options & 0x41) == 0x40) return Fail(ioStatusBlock, FileIsADirectory, 0);
  } else {
    if (disposition == 1 || disposition == 4) return Fail(ioStatusBlock, NameNotFound, 5);
    // Reached only by dispositions that may create, so a plain open of a missing folder leaves
    // nothing behind.
    if (!platform::MakeFoldersBeneath(root, r.relative, r.strict)) return Fail(ioStatusBlock, AccessDenied, 0);
    information = 2;
  }
  return Publish(HostObject(r, name, true), handleOut, ioStatusBlock, information);
}

// For "a/b/c.txt" the folder "a/b" must exist, while "c.txt" has no slash and passes.
// CreateHostFile turns false into PathNotFound, so creating a file does not create its folders.
bool ParentIsFolder(int root, const PathResolution& r) {
  size_t slash = r.relative.rfind('/');
  if (slash == std::string::npos) return true;  // the device folder itself
  return platform::StatBeneath(root, r.relative.substr(0, slash), r.strict).isDirectory;
}

uint32_t CreateHostFile(const PathResolution& r, const std::string& name, int root, bool exists, uint32_t handleOut,
                        uint32_t ioStatusBlock, uint32_t disposition, uint32_t options) {
  // Process-wide counters that cap the log at 200 missing names and 400 opened files.
  static std::atomic<int> missingLogged{0}, openLogged{0};
  FilePtr file = HostObject(r, name, false);
  uint32_t information = 0;
  bool opened = false;
  if (exists) {
    if (disposition == 2) return Fail(ioStatusBlock, NameCollision, 4);
    // For an existing file 0, 4 and 5 discard the contents, while 1 and 3 keep them. Information
    // becomes 3 or 1 to match.
    bool truncate = disposition == 0 || disposition == 4 || disposition == 5;
    opened = OpenExisting(*file, root, truncate ? O_TRUNC : 0);
    information = truncate ? 3 : 1;
  } else {
    if (disposition == 1 || disposition == 4) {
      if (disposition == 1 && missingLogged.fetch_add(1) < 200) app::LogPrint(1, "missing %s", name.c_str());
      return Fail(ioStatusBlock, NameNotFound, 5);
    }
    if (!ParentIsFolder(root, r)) return Fail(ioStatusBlock, PathNotFound, 0);
    // Created atomically: a file another thread made meanwhile is opened as
    // the disposition says for an existing file, never truncated by surprise.
    file->fd = platform::OpenBeneath(root, r.relative, O_RDWR | O_CREAT | O_EXCL, 0644, r.strict);
    file->writable = opened = file->fd >= 0;
    information = 2;
    // errno is still the one from the exclusive open, so no other call may be put in between. With
    // disposition 3, losing the race opens the other thread's file and reports 1 instead of 2.
    if (!opened && errno == EEXIST) {
      if (disposition == 2) return Fail(ioStatusBlock, NameCollision, 4);
      // Disposition 4 is not listed because it has already returned as missing above.
      bool truncate = disposition == 0 || disposition == 5;
      opened = OpenExisting(*file, root, truncate ? O_TRUNC : 0);
      information = truncate ? 3 : 1;
    }
  }
  if (!opened) {
    app::LogPrint(2, "NtCreateFile: cannot open %s", r.hostPath.c_str());
    return Fail(ioStatusBlock, AccessDenied, 0);
  }
  // Set before Publish, as the object is shared from then on. NtSetInformationFile class 13 can
  // change the flag later.
  file->deleteOnClose = (options & 0x1000) != 0;
  if (openLogged.fetch_add(1) < 400) app::LogPrint(1, "open %s", name.c_str());
  return Publish(file, handleOut, ioStatusBlock, information);
}

}  // namespace

// All three words must be readable, though only the first two are used: the root directory handle
// and the guest address of the name string.
bool ReadObjectAttributes(uint32_t objectAttributes, std::string& name, uint32_t& rootDirectory) {
  uint32_t words[3];
  if (!ReadGuest(objectAttributes, words, sizeof(words))) return false;
  rootDirectory = words[0];
  return TryReadGuestAnsiString(words[1], name);
}

uint32_t OpenDiscFile(const DiscNode* node, const std::string& name, const std::string& guestPath, uint32_t handleOut,
                      uint32_t ioStatusBlock, uint32_t disposition, uint32_t options) {
  static std::atomic<int> missingLogged{0}, openLogged{0};
  // A null node means that the disc has no such entry; it is reported missing or refused just as
  // in OpenReadOnlyHost.
  if (!node) {
    if (disposition == 1 || disposition == 4) {
      if (missingLogged.fetch_add(1) < 200) app::LogPrint(1, "missing %s", name.c_str());
      return Fail(ioStatusBlock, NameNotFound, 5);
    }
    return Fail(ioStatusBlock, AccessDenied, 0);
  }
  if (disposition != 1 && disposition != 3) return Fail(ioStatusBlock, AccessDenied, 0);
  if ((options & 0x41) == 0x40 && node->isDirectory) return Fail(ioStatusBlock, FileIsADirectory, 0);
  FilePtr file = MakeFile();
  file->guestPath = guestPath;
  // The node is borrowed, not copied, so it must stay alive as long as the file object. No
  // descriptor is opened: TransferFile reads through the disc image instead.
  file->discNode = node;
  file->isDirectory = node->isDirectory;
  // Makes TransferFile refuse writes and NtSetInformationFile refuse renames, deletes and size
  // changes.
  file->readOnly = true;
  if (openLogged.fetch_add(1) < 400) app::LogPrint(1, "open %s", name.c_str());
  return Publish(file, handleOut, ioStatusBlock, 1);
}

uint32_t OpenFileForCreate(const std::string& name, uint32_t rootDirectory, uint32_t handleOut, uint32_t ioStatusBlock,
                           uint32_t disposition, uint32_t options) {
  PathResolution r = ResolveGuestPath(name, rootDirectory);
  if (r.nameTooLong) return Fail(ioStatusBlock, NameTooLong, 0);
  // Tested before the empty host path, so a disc name needs no host mapping and a missing one gets
  // the disc branch's status.
  if (r.onDisc) return OpenDiscFile(r.discNode, name, r.guestPath, handleOut, ioStatusBlock, disposition, options);
  if (r.hostPath.empty()) {
    app::LogPrint(2, "NtCreateFile: no mapping for %s", name.c_str());
    return Fail(ioStatusBlock, PathNotFound, 0);
  }
  if (r.readOnly) return OpenReadOnlyHost(r, name, handleOut, ioStatusBlock, disposition, options);
  RootFd root(r);
  if (root.fd < 0) return Fail(ioStatusBlock, PathNotFound, 0);
  platform::HostStat st = platform::StatBeneath(root.fd, r.relative, r.strict);
  // A folder is opened as one even without bit 1, and bit 1 sends a missing name here so that it
  // is created as a folder.
  if (st.isDirectory || (options & 1)) {
    return CreateHostDirectory(r, name, root.fd, st.exists, handleOut, ioStatusBlock, disposition, options);
  }
  if (disposition > 5) return InvalidParameter;
  return CreateHostFile(r, name, root.fd, st.exists, handleOut, ioStatusBlock, disposition, options);
}

uint32_t OpenExistingObject(const std::string& name, uint32_t rootDirectory, uint32_t handleOut,
                            uint32_t ioStatusBlock, uint32_t options, std::atomic<int>& missingLogged) {
  PathResolution r = ResolveGuestPath(name, rootDirectory);
  if (r.nameTooLong) return Fail(ioStatusBlock, NameTooLong, 0);
  // The fixed 1 is the disposition for opening only what exists, so both read-only branches report
  // a missing name as NameNotFound.
  if (r.onDisc) return OpenDiscFile(r.discNode, name, r.guestPath, handleOut, ioStatusBlock, 1, options);
  if (!r.hostPath.empty() && r.readOnly) return OpenReadOnlyHost(r, name, handleOut, ioStatusBlock, 1, options);
  RootFd root(r);
  platform::HostStat st;
  // The stat is skipped when there is no mapping or no root, and st keeps its default, which the
  // next test treats as missing.
  if (!r.hostPath.empty() && root.fd >= 0) st = platform::StatBeneath(root.fd, r.relative, r.strict);
  if (!st.exists) {
    // The counter belongs to the caller, so exports that pass separate counters have separate
    // limits.
    if (missingLogged.fetch_add(1) < 200) app::LogPrint(1, "missing %s", name.c_str());
    return Fail(ioStatusBlock, r.hostPath.empty() ? PathNotFound : NameNotFound, 5);
  }
  FilePtr file = HostObject(r, name, st.isDirectory);
  if (!st.isDirectory && !OpenExisting(*file, root.fd, 0)) return AccessDenied;
  return Publish(file, handleOut, ioStatusBlock, 1);
}

bool MatchesObjectType(uint32_t objectType, const Object& object) {
  if (objectType == 0) return true;
  // Pairs the ordinals of the object-type exports with object kinds; File is listed under two of
  // them. The addresses are looked up on each call, not stored in the table.
  static const struct {
    uint32_t ordinal;
    ObjectType type;
  } kTypes[] = {{71, ObjectType::File},      {240, ObjectType::File},   {64, ObjectType::IoCompletion},
                {16, ObjectType::Event},     {30, ObjectType::Semaphore}, {22, ObjectType::Mutant},
                {31, ObjectType::Timer},     {259, ObjectType::Thread}, {249, ObjectType::Link},
                {70, ObjectType::Device}};
  for (const auto& entry : kTypes) {
    if (guest::KernelDataAddress(entry.ordinal) == objectType) return object.type == entry.type;
  }
  KESTREL_FS_LOG_CAPPED(8, 1, "ObOpenObjectByName: unknown object type %08X", objectType);
  return true;
}

// The ordinals are those of kTypes above without the two for File, so a kind added there belongs
// here too. 0 and unknown addresses give false.
bool IsNonFileObjectType(uint32_t objectType) {
  for (uint32_t ordinal : {64u, 16u, 30u, 22u, 31u, 259u, 249u, 70u}) {
    if (guest::KernelDataAddress(ordinal) == objectType) return true;
  }
  return false;
}

}  // namespace kernel
