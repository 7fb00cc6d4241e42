#include "platform/GuestSpace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

void* ReserveAddressSpace(size_t size, const uintptr_t* hints, size_t hintCount) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  for (size_t i = 0; i < hintCount; ++i) {
    void* want = reinterpret_cast<void*>(hints[i]);
    void* got = mmap(want, size, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) continue;
    // Old kernels treat the flag as a hint only; accept exact placement alone.
    if (got == want) return got;
    munmap(got, size);
  }
  void* got = mmap(nullptr, size, PROT_NONE, flags, -1, 0);
  return got == MAP_FAILED ? nullptr : got;
}

int CreateSharedMemory(const char* name, size_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, off_t(size)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool MapSharedMemoryAt(void* at, int descriptor, size_t size) {
  void* got = mmap(at, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, descriptor, 0);
  return got == at;
}

bool ZeroSharedMemory(int descriptor, size_t size) {
  return fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(size)) == 0;
}

bool CommitPages(void* at, size_t size) {
  return mprotect(at, size, PROT_READ | PROT_WRITE) == 0;
}

bool DecommitPages(void* at, size_t size) {
  // A fresh anonymous mapping over the range drops the old pages in one call
  // and guarantees zeros on the next commit.
  void* got = mmap(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  return got == at;
}

}  // namespace platform
