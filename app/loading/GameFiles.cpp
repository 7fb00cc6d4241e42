/*
 * Searches the assets folder for a default.xbe of the supported release, first as a loose file and
 * then inside each .iso in path order, and hands out the first one accepted. A candidate must pass
 * the size limit, a full read and the XBE parse before its SHA-1 is compared. A matching loose
 * file with no game data beside it is only held back, so that a disc image of the same release
 * wins over it. What the search has seen is gathered in one Discovery, which at the end settles
 * between the held-back copy and the error texts. The accepted image, or null for a folder, goes
 * to kernel::SetCurrentDiscImage.
 */
#include "app/loading/GameFiles.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "app/loading/Xbe.h"
#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "kernel/Crypto.h"
#include "kernel/fs/DiscImage.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// The cast matters: tolower is undefined for negative values, which bytes above 127 in a file name
// become where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Equal lengths are checked first because EqualsIgnoreCase does not look for the end of either
// string.
bool NameIs(const std::string& name, const char* text) {
  return name.size() == std::strlen(text) && EqualsIgnoreCase(name.c_str(), text, name.size());
}

// What discovery has seen so far; one per FindGameFilesIn call.
struct Discovery {
  // These refer to the arguments of FindGameFilesIn, so a Discovery must not outlive that call.
  const fs::path& assets;
  const std::string& supported;
  GameFiles& out;
  bool haveFallback = false;
  GameFiles fallback;
  uint64_t dataFiles = 0;
  std::string firstMismatch;
  // A candidate that could not be read or is no complete XBE: the game may be
  // there but damaged, so the user is not told to go and find one.
  bool refusedCandidate = false;

  // The release check of one candidate.
  bool AcceptGameCandidate(const fs::path& candidate, std::vector<uint8_t>&& xbe,
                           std::unique_ptr<kernel::DiscImage> image, bool incomplete) {
    const std::string digest = kernel::Sha1Hex(xbe.data(), xbe.size());
    const bool match = digest == supported;
    LogPrint(4, "Game: %s in %s, sha1 %s%s", "default.xbe", candidate.c_str(), digest.c_str(),
             match ? "" : ", another release");
    if (!match) {
      // Only the first mismatch is kept for the final log line; the folder comes before the sorted
      // images, so the same one is named each time.
      if (firstMismatch.empty()) firstMismatch = candidate.string();
      return false;
    }
    if (incomplete) {
      // Returning false sends the caller on to the disc images; the bytes wait here in case none
      // of them matches.
      fallback = GameFiles{assets, std::move(xbe), {}};
      haveFallback = true;
      return false;
    }
    // Only the loose file can set the fallback, and it is tried first, so a candidate that gets
    // here with one set is a disc image.
    if (haveFallback)
      LogPrint(4,
               "game: %s is incomplete: it holds %llu game data file(s) besides %s (disc images and host files not "
               "counted), so disc image %s is being used instead",
               assets.c_str(), static_cast<unsigned long long>(dataFiles), "default.xbe", candidate.c_str());
    out = GameFiles{assets, std::move(xbe), {}};
    kernel::SetCurrentDiscImage(std::move(image));
    return true;
  }
};

// Counts game data files below assets, skipping what cannot be read.
uint64_t CountGameDataFiles(const fs::path& assets) {
  uint64_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(assets, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one unreadable entry from ending the loop, which stops on ec.
    std::error_code statusError;
    const fs::file_status status = it->status(statusError);
    if (fs::is_directory(status)) {
      if (IsHostFolderName(it->path())) it.disable_recursion_pending();
      continue;
    }
    // The path is taken relative to assets so that folders above it do not count: with assets in
    // /x/cache/assets, the file a.bin is tested as "a.bin", not as something inside "cache".
    if (fs::is_regular_file(status) && IsGameDataFile(it->path().lexically_relative(assets))) ++count;
  }
  if (ec) LogPrint(2, "game: counting files in %s stopped early (%s)", assets.c_str(), ec.message().c_str());
  return count;
}

// Reads the whole file; false with the reason (the system's error text).
bool ReadWholeHostFile(const fs::path& path, std::vector<uint8_t>& out, std::string& reason) {
  // Cleared so that an older error is not reported as the reason; a stream need not set errno,
  // hence the fixed text as a second choice.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = errno ? std::strerror(errno) : "it cannot be opened";
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 when the seek failed. The limit is tested again because the file may have grown
  // since the caller looked, and resize allocates this many bytes.
  if (size < 0 || uint64_t(size) > kMaxXbeSize) {
    reason = "its size cannot be read";
    return false;
  }
  in.seekg(0);
  out.resize(size_t(size));
  errno = 0;
  if (!in.read(reinterpret_cast<char*>(out.data()), size)) {
    reason = errno ? std::strerror(errno) : "it ended before its size";
    return false;
  }
  return true;
}

// Whether bytes can be a title's executable at all; an empty or truncated
// file is refused here rather than taken for another release of the title.
bool IsCompleteXbe(std::vector<uint8_t>& bytes, std::string& reason) {
  if (bytes.empty()) {
    reason = "the file is empty";
    return false;
  }
  XbeImage image;
  const bool ok = ParseXbe(image, std::move(bytes), reason);
  // The buffer was moved into the image for parsing and comes back on either outcome: the caller
  // hashes it after success and logs its size after a refusal.
  bytes = std::move(image.bytes);
  return ok;
}

void LogRefused(const fs::path& file, const char* what, const std::string& reason) {
  LogPrint(3, "game: %s %s (%s); ignoring it", file.c_str(), what, reason.c_str());
}

void LogOversized(const fs::path& file, uint64_t size) {
  // The casts match %llu, as uint64_t is unsigned long on some 64-bit platforms.
  LogPrint(3, "game: %s is %llu bytes, over the %llu-byte limit for an XBE; ignoring it", file.c_str(),
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(kMaxXbeSize));
}

}  // namespace

// Both texts must have length readable bytes unless they differ earlier, since a zero byte does
// not stop the loop.
bool EqualsIgnoreCase(const char* name, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

bool IsHostFolderName(const fs::path& path) {
  static const char* const names[] = {"log",      "hdd",      "logs",    "userdata", "shadercache",
                                      "shader_cache", "crashdumps", "settings", "crashes",  "cache"};
  // Only the last component counts, and as a whole: "Logs" matches, "logs2" does not.
  const std::string last = Lower(path.filename().string());
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return last == n; });
}

bool IsGameDataFile(const fs::path& relative) {
  // The last component is exempt, being the file itself: "cache/a.bin" is refused, but a file
  // "media/cache" goes on to the name checks.
  for (auto it = relative.begin(); it != relative.end(); ++it)
    if (std::next(it) != relative.end() && IsHostFolderName(*it)) return false;
  const std::string name = Lower(relative.filename().string());
  const std::string extension = Lower(relative.extension().string());
  const std::string stem = Lower(relative.stem().string());
  const TitleProfile& profile = Profile();
  if (extension == ".log" || extension == ".dmp" || extension == ".iso") return false;
  // The profile's names may be null, and building a std::string from null is undefined, so each is
  // tested before Lower.
  if (name == "settings.toml" || (profile.settings_file_name && name == Lower(profile.settings_file_name))) return false;
  // Compared without the extension, so splash.png and splash.bmp are both left out.
  if (stem == "splash" || (profile.splash_stem && stem == Lower(profile.splash_stem))) return false;
  return name != "default.xbe";
}

uint64_t CountImageFiles(const kernel::DiscNode* node) {
  if (!node) return 0;
  // Folders add nothing themselves: a root with one file and a folder of two gives 3.
  if (!node->isDirectory) return 1;
  uint64_t n = 0;
  for (const kernel::DiscNode& child : node->children) n += CountImageFiles(&child);
  return n;
}

bool FindGameFiles(GameFiles& out) { return FindGameFilesIn(ExeDirectory() / "assets", SupportedXbeSha1, out); }

bool FindGameFilesIn(const fs::path& assets, const std::string& supportedSha1, GameFiles& out) {
  // Filled by position, so the order of the fields matters; refusedCandidate keeps its default.
  Discovery d{assets, supportedSha1, out, false, {}, 0, {}};
  std::vector<fs::path> images;
  std::vector<fs::path> xbes;
  std::error_code ec;
  // A missing assets folder sets ec, leaves both lists empty and ends in the error text at the
  // bottom.
  for (fs::directory_iterator it(assets, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    if (!it->is_regular_file(statusError)) continue;
    const std::string name = it->path().filename().string();
    if (Lower(it->path().extension().string()) == ".iso") images.push_back(it->path());
    if (NameIs(name, "default.xbe")) xbes.push_back(it->path());
  }
  std::sort(images.begin(), images.end());
  // Several names differing only in case: the same one wins every time.
  std::sort(xbes.begin(), xbes.end());

  // Only the first name is tried, even if it is refused. Capitals sort before small letters, so
  // DEFAULT.XBE is taken ahead of default.xbe.
  if (!xbes.empty()) {
    const fs::path& xbe = xbes.front();
    d.dataFiles = CountGameDataFiles(assets);
    std::error_code sizeError;
    const uint64_t size = fs::file_size(xbe, sizeError);
    std::vector<uint8_t> bytes;
    std::string reason;
    // Set in advance and cleared only once every check has passed, so none of the refusing
    // branches has to set it.
    d.refusedCandidate = true;
    // Tested before the size, because file_size returns the largest possible value on failure and
    // would be logged as oversized.
    if (sizeError) {
      LogRefused(xbe, "cannot be read", sizeError.message());
    } else if (size > kMaxXbeSize) {
      LogOversized(xbe, size);
    } else if (!ReadWholeHostFile(xbe, bytes, reason)) {
      LogRefused(xbe, "cannot be read", reason);
    } else if (!IsCompleteXbe(bytes, reason)) {
      LogRefused(xbe, "is not a complete XBE", reason + ", " + std::to_string(bytes.size()) + " bytes");
    } else {
      d.refusedCandidate = false;
      // A single data file is enough to count as complete; with none, the XBE becomes the fallback
      // and the search goes on.
      if (d.AcceptGameCandidate(assets, std::move(bytes), nullptr, d.dataFiles == 0)) return true;
    }
  }

  for (const fs::path& path : images) {
    auto image = std::make_unique<kernel::DiscImage>();
    std::string error;
    // A bad image is logged and skipped, so a later one can still be used.
    if (!image->Open(path.string(), error)) {
      LogPrint(3, "game: %s: %s", path.c_str(), error.c_str());
      continue;
    }
    LogPrint(4, "game: %s holds %llu file(s)", path.c_str(),
             static_cast<unsigned long long>(CountImageFiles(&image->Root())));
    const kernel::DiscNode* node = image->FindPathString("default.xbe");
    if (!node || node->isDirectory) {
      LogPrint(3, "game: %s has no %s", path.c_str(), "default.xbe");
      continue;
    }
    // The same limit as for a folder: an image's directory may claim up to 4 GiB.
    if (node->size > kMaxXbeSize) {
      LogOversized(path / "default.xbe", node->size);
      continue;
    }
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!image->ReadWholeFile("default.xbe", bytes)) {
      LogRefused(path / "default.xbe", "cannot be read", "the image ends before the file does");
      continue;
    }
    if (!IsCompleteXbe(bytes, reason)) {
      LogRefused(path / "default.xbe", "is not a complete XBE", reason + ", " + std::to_string(bytes.size()) + " bytes");
      continue;
    }
    // The image is given up here even if the release does not match; it is then destroyed on
    // return and the next one is opened afresh.
    if (d.AcceptGameCandidate(path, std::move(bytes), std::move(image), false)) return true;
  }

  if (d.haveFallback) {
    LogPrint(4,
             "game: using incomplete extracted folder %s anyway: it holds %llu game data file(s) besides %s (disc "
             "images and host files not counted) and no disc image with this %s was found",
             assets.c_str(), static_cast<unsigned long long>(d.dataFiles), "default.xbe", "default.xbe");
    LogPrint(4, "game: the game's data files are missing from %s, so the title will report a disc error (dirty or "
                "damaged disc)",
             assets.c_str());
    LogPrint(4, "game: fix: put the .iso in assets/ and leave it there");
    out = std::move(d.fallback);
    // The folder is used without an image, so one set by an earlier call must not stay current.
    kernel::SetCurrentDiscImage(nullptr);
    return true;
  }
  // Another release outranks the general texts below, because it tells the user that a whole XBE
  // was found.
  if (!d.firstMismatch.empty()) {
    LogPrint(3, "game: unsupported XBE revision in %s", d.firstMismatch.c_str());
    out.error = "This disc contains an unsupported edition of Kestrelmoor.";
    return false;
  }
  // The player may not know where "assets" is: the text ends with its full path.
  out.error = images.empty() && !d.refusedCandidate ? "Place your original Xbox game ISO in the assets folder."
                                                   : "No readable Kestrelmoor game disc was found in assets.";
  out.error += " The folder is: " + assets.string();
  return false;
}

}  // namespace app
