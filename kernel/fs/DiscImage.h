#pragma once
// Reader of Xbox disc images (XDVDFS). Open reads every directory table once
// into an in-memory tree; lookups and listings never touch the file again,
// and file data is read with positioned reads straight into the caller's
// buffer. The image is never written.
//
// Images are untrusted: every table read is bounded by the image's size and
// the whole tree is capped in entries and table bytes, so a crafted image
// (folders sharing tables, cycles, a "directory bomb") fails Open quickly
// with "its folders cannot be read".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kernel {

constexpr uint32_t kDiscSectorSize = 2048;
constexpr uint64_t kDiscDescriptorOffset = 0x10000;
constexpr uint64_t kDiscDualLayerBase = 0x18300000;

// One entry of the tree.
struct DiscNode {
  std::string name;               // the bytes as stored
  uint64_t offset = 0;            // byte offset in the image file
  uint32_t size = 0;              // bytes (of the file, or of a folder's table)
  bool isDirectory = false;       // attribute bit 0x10
  std::vector<DiscNode> children;  // sorted by DiscNameLess; empty for files
};

// Sibling order: upper-cased names (a to z only) compared as unsigned bytes
// over the shorter length; on a tie the shorter name is less.
bool DiscNameLess(const std::string& a, const std::string& b);
bool DiscNameLess(const DiscNode& a, const DiscNode& b);

// Case-insensitive (a to z) equality of two names, as lookups use it.
bool DiscNameEquals(const std::string& a, const std::string& b);

class DiscImage {
 public:
  DiscImage() = default;
  DiscImage(const DiscImage&) = delete;
  DiscImage& operator=(const DiscImage&) = delete;
  ~DiscImage();

  // Opens and checks the image and reads its tree. On false, error holds one
  // of "cannot open the file", "no Xbox disc image", "its folders cannot be
  // read"; the object must then only be closed or destroyed.
  bool Open(const std::string& path, std::string& error);

  // Closes the file and frees the tree; safe to call more than once.
  void Close();

  // Reads length bytes at a file offset; returns the bytes read (short at the
  // end of the file), 0 on any failure (a bad destination included).
  uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t length) const;

  // Fills directory's children from its table, recursively. depth 0 is the
  // root. False when a table is unreadable, too deep or over the budget.
  bool ReadDirectory(DiscNode& directory, int depth);

  // Looks up components below the root ("" and "." skipped, ".." climbs but
  // never above the root). Null when an entry does not exist.
  const DiscNode* FindPath(const std::vector<std::string>& components) const;
  const DiscNode* FindPathString(const std::string& path) const;  // split at '\'

  // Reads from a file node: 0 for a folder or an offset at or past the end;
  // otherwise up to the end of the file.
  uint32_t ReadFileRange(const DiscNode& node, uint64_t offset, void* destination, uint32_t length) const;

  // Reads a whole file; false when it is missing, a folder, or reads short.
  bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) const;

  const std::string& Path() const { return path_; }
  uint64_t PartitionBase() const { return partitionBase_; }
  uint64_t Timestamp() const { return timestamp_; }
  const DiscNode& Root() const { return root_; }
  uint64_t FileSize() const { return fileSize_; }

 private:
  bool AcceptDescriptor(uint64_t offset, uint8_t* sector) const;

  int fd_ = -1;
  std::string path_;
  uint64_t partitionBase_ = 0;
  uint64_t timestamp_ = 0;
  uint64_t fileSize_ = 0;
  DiscNode root_;
  // Budget of one Open.
  uint64_t tableBytes_ = 0;
  uint64_t entries_ = 0;
};

// Most entries a whole image may hold, and most directory-table bytes Open
// reads in total (never more than the image's own size either).
constexpr uint64_t kDiscMaxEntries = 262144;
constexpr uint64_t kDiscMaxTableBytes = 256ull << 20;

// The process-wide current image: installs image (may be null), then closes
// and frees the one installed before.
void SetCurrentDiscImage(std::unique_ptr<DiscImage> image);

// The current image or null (the game is then an extracted folder).
DiscImage* GetCurrentDiscImage();

}  // namespace kernel
