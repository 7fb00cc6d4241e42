/*
 * Turns an Xbox disc image into an in-memory tree of names, offsets and sizes, and serves path
 * lookups and file reads from it. Open looks for the volume descriptor in two places, which fixes
 * the partition base, and then walks the directory tables down from the root. Node offsets already
 * include that base, so file reads pass them straight to ReadAt. Node pointers handed out by the
 * lookups point into the tree and die with Close or the next Open. One image can be installed as
 * current: a mutex guards its ownership, while readers fetch a plain pointer through an atomic.
 */
#include "kernel/fs/DiscImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/Files.h"
#include "platform/HostFiles.h"

namespace kernel {
namespace {

constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";
// The length without the terminating zero that the array also holds; the image stores only the 20
// characters.
constexpr size_t kMagicSize = 20;
constexpr uint64_t kMaxTableSize = 0x1000000;
constexpr int kMaxDepth = 32;

inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

std::mutex g_currentMutex;
std::unique_ptr<DiscImage> g_currentOwner;
// Mirrors g_currentOwner so that readers need no mutex. Both change together under g_currentMutex.
std::atomic<DiscImage*> g_current{nullptr};

}  // namespace

// Folding to upper case matters for the characters between Z and a: '_' (0x5F) sorts after 'B'
// (0x42), so "ab" comes before "a_".
bool DiscNameLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Upper(static_cast<unsigned char>(a[i]));
    unsigned char y = Upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool DiscNameLess(const DiscNode& a, const DiscNode& b) { return DiscNameLess(a.name, b.name); }

bool DiscNameEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(static_cast<unsigned char>(a[i])) != Upper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

DiscImage::~DiscImage() { Close(); }

void DiscImage::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  root_ = DiscNode{};
}

// The signature must appear at both ends of the sector: 0x7EC + 20 is 2048, the sector size. The
// caller's buffer must hold a whole sector, and its contents count only when this returns true.
bool DiscImage::AcceptDescriptor(uint64_t offset, uint8_t* sector) const {
  return ReadAt(offset, sector, kDiscSectorSize) == kDiscSectorSize && std::memcmp(sector, kMagic, kMagicSize) == 0 &&
         std::memcmp(sector + 0x7EC, kMagic, kMagicSize) == 0;
}

bool DiscImage::Open(const std::string& path, std::string& error) {
  // Releases the descriptor and tree of an earlier Open, so one object can be opened repeatedly
  // without leaking.
  Close();
  path_ = path;
  fd_ = platform::OpenCloexec(path, O_RDONLY);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    error = "cannot open the file";
    return false;
  }
  fileSize_ = uint64_t(st.st_size);

  uint8_t sector[kDiscSectorSize];
  // Base 0 is tried first, with the descriptor at 0x10000; the second try reads at 0x18310000. On
  // success the sector buffer is still needed below for the timestamp and the root's location.
  if (AcceptDescriptor(kDiscDescriptorOffset, sector)) {
    partitionBase_ = 0;
  } else if (AcceptDescriptor(kDiscDualLayerBase + kDiscDescriptorOffset, sector)) {
    partitionBase_ = kDiscDualLayerBase;
  } else {
    error = "no Xbox disc image";
    return false;
  }
  timestamp_ = Get64(sector + 28);
  root_ = DiscNode{};
  // Sector numbers count from the partition base. Sector 33 with base 0 gives byte 67584. The
  // widening comes before the multiplication, since a large 32-bit sector number times 2048 would
  // overflow 32 bits.
  root_.offset = uint64_t(Get32(sector + 20)) * kDiscSectorSize + partitionBase_;
  root_.size = Get32(sector + 24);
  root_.isDirectory = true;

  tableBytes_ = 0;
  entries_ = 0;
  bool ok = ReadDirectory(root_, 0);
  if (!ok) {
    root_ = DiscNode{};
    error = "its folders cannot be read";
    return false;
  }
  return true;
}

uint32_t DiscImage::ReadAt(uint64_t offset, void* buffer, uint32_t length) const {
  // Written as a subtraction so that the check itself cannot wrap; it keeps the end of the read
  // within a signed 64-bit file offset.
  if (fd_ < 0 || length == 0 || offset > uint64_t(INT64_MAX) - length) return 0;
  ssize_t n = platform::ReadAt(fd_, offset, buffer, length);
  return n < 0 ? 0 : uint32_t(n);
}

bool DiscImage::ReadDirectory(DiscNode& directory, int depth) {
  const uint32_t size = directory.size;
  // An empty folder has no table, so it succeeds before the depth and budget checks.
  if (size == 0) return true;
  if (depth > kMaxDepth || size > kMaxTableSize) return false;

  // Budget over the whole tree: table bytes within the image's own size and
  // the global cap, and a bounded number of entries. Folders that share a
  // table (or point back at an ancestor's) then fail quickly instead of
  // expanding exponentially.
  tableBytes_ += size;
  if (tableBytes_ > kDiscMaxTableBytes || tableBytes_ > fileSize_) return false;
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (directory.offset >= fileSize_ || size > fileSize_ - directory.offset) return false;

  std::vector<uint8_t> table(size, 0);
  if (ReadAt(directory.offset, table.data(), size) < size) return false;

  // One flag for each 4-byte slot, because links count in units of 4 bytes. A table whose links
  // form a loop therefore still ends.
  std::vector<bool> visited(size / 4 + 1, false);
  std::vector<uint32_t> work{0};
  // The table is a binary tree, walked with an explicit stack so that a long chain of links cannot
  // exhaust the call stack. The visiting order does not matter, as the children are sorted
  // afterwards.
  while (!work.empty()) {
    uint32_t b = work.back();
    work.pop_back();
    // 14 is the fixed part of an entry before its name. An entry that does not fit is skipped
    // without failing the folder.
    if (uint64_t(b) + 14 > size || visited[b / 4]) continue;
    visited[b / 4] = true;
    const uint8_t* e = table.data() + b;
    uint16_t left = Get16(e);
    uint16_t right = Get16(e + 2);
    if (left == 0xFFFF) continue;
    uint8_t nameLength = e[13];
    if (uint64_t(b) + 14 + nameLength > size) continue;
    // A link of 0 means no child; a link of 5 leads to byte 20 of the table.
    if (left != 0) work.push_back(uint32_t(left) * 4);
    if (right != 0) work.push_back(uint32_t(right) * 4);
    if (++entries_ > kDiscMaxEntries) return false;
    DiscNode child;
    child.name.assign(reinterpret_cast<const char*>(e + 14), nameLength);
    child.offset = uint64_t(Get32(e + 4)) * kDiscSectorSize + partitionBase_;
    child.size = Get32(e + 8);
    child.isDirectory = (e[12] & 0x10) != 0;
    directory.children.push_back(std::move(child));
  }
  // Frees the table before descending, so that nested folders do not keep all their ancestors'
  // tables in memory.
  std::vector<uint8_t>().swap(table);
  std::stable_sort(directory.children.begin(), directory.children.end(),
                   [](const DiscNode& a, const DiscNode& b) { return DiscNameLess(a, b); });
  // Descends only once the list is complete and sorted: growing or sorting it would invalidate the
  // child references held by the recursion.
  for (DiscNode& child : directory.children) {
    if (child.isDirectory && !ReadDirectory(child, depth + 1)) return false;
  }
  return true;
}

const DiscNode* DiscImage::FindPath(const std::vector<std::string>& components) const {
  // Nodes have no parent pointer, so the path walked so far is kept here for ".." to step back.
  // The root is never popped, so back() is always valid.
  std::vector<const DiscNode*> stack{&root_};
  for (const std::string& component : components) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const DiscNode* found = nullptr;
    for (const DiscNode& child : stack.back()->children) {
      if (DiscNameEquals(child.name, component)) {
        found = &child;
        break;
      }
    }
    if (!found) return nullptr;
    stack.push_back(found);
  }
  return stack.back();
}

const DiscNode* DiscImage::FindPathString(const std::string& path) const {
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    // A leading or doubled backslash yields an empty component, which FindPath skips: "\a\b"
    // becomes "", "a", "b".
    size_t cut = path.find('\\', start);
    if (cut == std::string::npos) {
      components.push_back(path.substr(start));
      break;
    }
    components.push_back(path.substr(start, cut - start));
    start = cut + 1;
  }
  return FindPath(components);
}

uint32_t DiscImage::ReadFileRange(const DiscNode& node, uint64_t offset, void* destination, uint32_t length) const {
  if (node.isDirectory || offset >= node.size) return 0;
  // Cuts the read at the file's end, so it never runs into the data that follows: size 5000,
  // offset 4096 and length 2048 give 904 bytes.
  uint64_t count = std::min<uint64_t>(node.size - offset, length);
  return ReadAt(node.offset + offset, destination, uint32_t(count));
}

bool DiscImage::ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) const {
  const DiscNode* node = FindPathString(path);
  if (!node || node->isDirectory) return false;
  out.assign(node->size, 0);
  if (node->size == 0) return true;
  if (ReadAt(node->offset, out.data(), node->size) == node->size) return true;
  // A short read leaves out empty rather than partly filled. When the path is missing or a folder,
  // out keeps its earlier contents.
  out.clear();
  return false;
}

void SetCurrentDiscImage(std::unique_ptr<DiscImage> image) {
  std::unique_ptr<DiscImage> old;
  {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    // Must come before the move below, which leaves image null.
    g_current.store(image.get(), std::memory_order_release);
    old = std::move(g_currentOwner);
    g_currentOwner = std::move(image);
  }
  // Closed outside the mutex, after the new pointer is published. A pointer from
  // GetCurrentDiscImage does not keep its image alive, so it must not be used past this point.
  if (old) old->Close();
}

DiscImage* GetCurrentDiscImage() { return g_current.load(std::memory_order_acquire); }

}  // namespace kernel
