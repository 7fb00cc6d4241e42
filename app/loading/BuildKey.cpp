/*
 * Condenses the inputs of a guest build into one SHA-1 and decides from a small text file whether
 * an earlier build still matches them. Names go in with their closing zero and files with their
 * size in front, so bytes moved from one record to the next change the result. The build key and
 * the module hash share the same file record and the same hex form, which is also the form the
 * manifest reader insists on. The caller still has to hash the published module and compare it
 * with the hash read from the manifest.
 */
#include "app/loading/BuildKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/services/Log.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace app {

std::string Sha1HexDigest(const uint8_t digest[20]) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 20; ++i) {
    // High half first and leading zeros kept: 0x0f gives "0f", so the text has 40 characters for
    // any digest.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

void HashFileForKey(kernel::Sha1Context& sha, const fs::path& file, const std::atomic<bool>* cancel) {
  const int fd = platform::OpenCloexec(file.string(), O_RDONLY);
  struct stat st {};
  // The size comes from the open descriptor, not the path, so size and contents belong to the same
  // file even if the path is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Could not read " + file.string());
  }
  const std::string size = std::to_string(uint64_t(st.st_size));
  kernel::Sha1Update(sha, size.c_str(), size.size() + 1);  // with its zero byte
  std::vector<uint8_t> chunk(65536);
  uint64_t read = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal arrived before any byte was read; nothing was hashed, so the read is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) break;
    kernel::Sha1Update(sha, chunk.data(), uint64_t(n));
    read += uint64_t(n);
    if (cancel && cancel->load()) {
      ::close(fd);
      throw std::runtime_error("Preparation cancelled.");
    }
  }
  ::close(fd);
  // A file that changed size while being read, or an error, reads short.
  if (read != uint64_t(st.st_size)) throw std::runtime_error("Could not read " + file.string());
}

std::string ComputeBuildKey(const fs::path& executable, const fs::path& compilerDir, const std::string& supportedSha1,
                            const std::atomic<bool>* cancel) {
  kernel::Sha1Context sha;
  kernel::Sha1Init(sha);
  // The scheme tag keeps its historical text: changing it would only force
  // every existing cache to rebuild.
  static const char scheme[] = "kestrelmoor-guest-pe-msvc-x64-v1";
  kernel::Sha1Update(sha, scheme, sizeof scheme);  // 32 characters and the zero byte
  kernel::Sha1Update(sha, supportedSha1.c_str(), supportedSha1.size() + 1);
  HashFileForKey(sha, executable, cancel);

  // Directory order is unspecified, so the paths are collected and sorted before hashing. They are
  // kept relative to compilerDir, so moving the whole folder elsewhere leaves the key unchanged.
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(compilerDir, fs::directory_options::none), end;
  for (; it != end; ++it) {
    std::error_code ec;
    const fs::file_status status = it->status(ec);
    // An entry whose target is gone, such as a dangling link, is passed over; other status errors
    // end the walk, since a key missing a file would be wrong.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("directory_entry::status", it->path(), ec);
    if (fs::is_regular_file(status)) files.push_back(it->path().lexically_relative(compilerDir));
  }
  // Component by component, each compared by its bytes.
  std::sort(files.begin(), files.end());
  for (const fs::path& relative : files) {
    const std::string name = relative.generic_string();
    kernel::Sha1Update(sha, name.c_str(), name.size() + 1);
    HashFileForKey(sha, compilerDir / relative, cancel);
  }
  uint8_t digest[20];
  kernel::Sha1Final(sha, digest);
  return Sha1HexDigest(digest);
}

std::string ModuleHash(const fs::path& module) {
  kernel::Sha1Context sha;
  kernel::Sha1Init(sha);
  // The file record starts with the size, so this value differs from a plain SHA-1 of the same
  // file.
  HashFileForKey(sha, module, nullptr);
  uint8_t digest[20];
  kernel::Sha1Final(sha, digest);
  return Sha1HexDigest(digest);
}

fs::path PublishedGuestPath(const fs::path& folder, const std::string& hash) {
  return folder / ("guest-" + hash + ".so");
}

bool ReadTrustedManifest(const fs::path& manifest, const std::string& key, std::string& moduleHash) {
  // Two lines of 40 digits: anything near the cap is not one of ours, and a
  // pipe or folder in its place is never read (it would block the start).
  constexpr size_t kMaxManifestBytes = 4096;
  std::string text;
  switch (platform::ReadRegularFile(manifest.string(), kMaxManifestBytes, text)) {
    case platform::ReadOutcome::Read:
      break;
    case platform::ReadOutcome::Missing:
      return false;
    case platform::ReadOutcome::NotAFile:
      LogPrint(3, "guest: the cache manifest %s is not a regular file; it is ignored", manifest.string().c_str());
      return false;
    case platform::ReadOutcome::TooLarge:
      LogPrint(3, "guest: the cache manifest %s is larger than %zu bytes; it is ignored", manifest.string().c_str(),
               kMaxManifestBytes);
      return false;
    case platform::ReadOutcome::Failed:
      LogPrint(3, "guest: the cache manifest %s could not be read (%s); it is ignored", manifest.string().c_str(),
               std::strerror(errno));
      return false;
  }
  std::istringstream in(text);
  std::string first, second, more;
  // A third token refuses the manifest, while the newline after the second is only white space and
  // passes.
  if (!(in >> first >> second) || in >> more) return false;
  if (first != key || second.size() != 40) return false;
  // The token becomes part of a file name in PublishedGuestPath, so a slash or dot must not get
  // through. moduleHash is left untouched on every refusal.
  if (!std::all_of(second.begin(), second.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  moduleHash = second;
  return true;
}

}  // namespace app
