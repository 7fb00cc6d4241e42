// NtReadFile, NtWriteFile, NtReadFileScatter and NtWriteFileGather: one
// synchronous body that moves bytes between guest memory and a host file (or
// the disc image) with positioned reads and writes, then signals completion
// the three Xbox ways (event, APC, I/O completion port).
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/IoCompletion.h"
#include "kernel/fs/File.h"
#include "platform/HostFiles.h"

namespace kernel {
namespace {

using namespace fsstatus;

// One contiguous stretch of a transfer. host points straight into guest memory and is not owned.
struct Piece {
  uint8_t* host;
  uint32_t length;
};

// The guest ranges of a transfer, each checked; false when any is bad.
bool CollectPieces(uint32_t buffer, uint32_t length, bool segmented, std::vector<Piece>& pieces) {
  if (!segmented) {
    uint8_t* host = GuestSpan(buffer, length);
    if (!host) return false;
    pieces.push_back({host, length});
    return true;
  }
  // The array has 8 bytes per page, of which the first 4 hold the page address. With 4096-byte
  // pages a Length of 6000 gives pieces of 4096 and 1904 bytes, from the entries at buffer and
  // buffer + 8.
  uint32_t done = 0;
  while (done < length) {
    uint32_t element = done / kPageSize;
    uint32_t page = 0;
    if (!TryRead(buffer + 8 * element, page)) return false;
    uint32_t within = done % kPageSize;
    uint32_t n = std::min(kPageSize - within, length - done);
    uint8_t* host = GuestSpan(page + within, n);
    if (!host) return false;
    pieces.push_back({host, n});
    done += n;
  }
  return true;
}

// Arguments: FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
// Buffer (or SegmentArray), Length, ByteOffset.
uint32_t TransferFile(const guest::ExportArgs& args, bool isWrite, bool segmented) {
  FilePtr file = LookupFile(args.U32(1));
  if (!file) return InvalidHandle;
  uint32_t event = args.U32(2), apcRoutine = args.U32(3), apcContext = args.U32(4), ioStatus = args.U32(5);
  uint32_t buffer = args.U32(6), length = args.U32(7), byteOffset = args.U32(8);

  // Held for the whole transfer, so requests on one object run one after another and each sees the
  // position the last one left.
  std::lock_guard<std::mutex> lock(file->lock);
  // Folders hold no bytes to move, so they are answered like a bad handle.
  bool hasData = file->fd >= 0 || (file->discNode && !file->discNode->isDirectory);
  if (!hasData) return InvalidHandle;
  if (isWrite && (file->discNode || file->readOnly)) return AccessDenied;
  int64_t requested = -1;
  if (byteOffset != 0 && !TryRead(byteOffset, requested)) return AccessViolation;
  std::vector<Piece> pieces;
  // Every range is checked before the first byte moves, so a bad segment cannot leave half a
  // transfer behind.
  if (!IoStatusWritable(ioStatus) || !CollectPieces(buffer, length, segmented, pieces)) return AccessViolation;

  // Comes after all the checks, so a refused request leaves the event as it was.
  file->ResetEvent();
  // A missing or negative byte offset means the current position.
  int64_t offset = (byteOffset != 0 && requested >= 0) ? requested : file->currentOffset;
  uint64_t done = 0;
  DiscImage* image = GetCurrentDiscImage();
  for (const Piece& piece : pieces) {
    uint64_t at = uint64_t(offset) + done;
    int64_t moved;
    if (file->discNode) {
      moved = image ? image->ReadFileRange(*file->discNode, at, piece.host, piece.length) : 0;
    } else if (isWrite) {
      moved = platform::WriteAt(file->fd, at, piece.host, piece.length);
    } else {
      moved = platform::ReadAt(file->fd, at, piece.host, piece.length);
    }
    if (moved > 0) done += uint64_t(moved);
    // Stops at the first short or failed piece; going on would put later bytes at the wrong
    // offset.
    if (moved < int64_t(piece.length)) break;
  }
  // An explicit offset moves the position too: 50 bytes moved at 100 leave it at 150.
  file->currentOffset = offset + int64_t(done);

  uint32_t status = Success;
  // A short write gives DiskFull with the count that was written. A short read is a success, and
  // only a non-empty request that got nothing is EndOfFile.
  if (isWrite && done < length) {
    status = DiskFull;
  } else if (!isWrite && length > 0 && done == 0) {
    status = EndOfFile;
  }
  uint32_t information = status == EndOfFile ? 0 : uint32_t(done);
  // Written before any signal, so a thread woken by one finds the result in place.
  WriteIoStatus(ioStatus, status, information);
  file->SetEvent();
  SignalIoCompletion(event, apcRoutine, apcContext, ioStatus);
  // An APC routine takes precedence: the port gets a packet only when none was given.
  if (apcRoutine == 0 && file->completionPort) {
    CompleteIo(file->completionPort, file->completionKey, apcContext, status, information);
  }
  return status;
}

}  // namespace

// The two flags are isWrite and segmented, in that order.
KERNEL_EXPORT(219, NtReadFile, Stdcall, 8) { return TransferFile(args, false, false); }
KERNEL_EXPORT(236, NtWriteFile, Stdcall, 8) { return TransferFile(args, true, false); }
KERNEL_EXPORT(220, NtReadFileScatter, Stdcall, 8) { return TransferFile(args, false, true); }
KERNEL_EXPORT(237, NtWriteFileGather, Stdcall, 8) { return TransferFile(args, true, true); }

}  // namespace kernel
