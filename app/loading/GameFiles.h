#pragma once
// Game discovery: finds the one supported release of the title in the folder
// "assets" beside the executable, either as an extracted folder holding
// default.xbe or as Xbox disc images (".iso", any case). A release is
// identified by the SHA-1 of its default.xbe. An accepted disc image becomes
// the process-wide current image; the XBE bytes go on to preparation and boot.
// Runs on the preparation task before any game window exists.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kernel {
struct DiscNode;
}

namespace app {

// The SHA-1 of the one supported default.xbe, 40 lower-case hex digits; fixed
// when the executable is built.
extern const char SupportedXbeSha1[41];

// Largest default.xbe discovery reads (256 MiB).
constexpr uint64_t kMaxXbeSize = 0x10000000;

struct GameFiles {
  std::filesystem::path location;  // always the assets folder
  std::vector<uint8_t> xbe;        // the accepted default.xbe
  std::string error;               // user-facing, empty on success
};

// True with out filled when the supported release was found; false with
// out.error set otherwise. Uses ExeDirectory()/"assets" and SupportedXbeSha1.
bool FindGameFiles(GameFiles& out);

// The same over an explicit assets folder and digest.
bool FindGameFilesIn(const std::filesystem::path& assets, const std::string& supportedSha1, GameFiles& out);

// Files (non-folder nodes) of a disc-image tree; a null node counts 0.
uint64_t CountImageFiles(const kernel::DiscNode* node);

// Equality of name's first length bytes with text after ASCII lower-casing.
bool EqualsIgnoreCase(const char* name, const char* text, size_t length);

// Whether the path's last component, lower-cased, names a host folder ("hdd",
// "logs", "userdata", ...). Files below such folders never count as game data.
bool IsHostFolderName(const std::filesystem::path& path);

// Whether a file (given relative to assets) counts as game data: not a log,
// crash dump, settings file, splash picture, default.xbe or disc image, and not
// below a host folder.
bool IsGameDataFile(const std::filesystem::path& relative);

}  // namespace app
