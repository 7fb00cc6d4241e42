#pragma once
// The build key: one SHA-1 over everything the guest module is built from (a
// scheme tag, the supported XBE digest, the running executable, and every
// regular file below the compiler folder in path order), so that a change of
// any of them leads to a rebuild. Also the module hash that names published
// modules, and the manifest guest.key that ties the two together.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kernel/Crypto.h"

namespace app {

// The digest as 40 lower-case hex digits.
std::string Sha1HexDigest(const uint8_t digest[20]);

// Adds a file record to the hash: the size in decimal, a zero byte, then the
// contents in 64 KiB chunks. Throws "Could not read <path>" when the file
// cannot be read to its end, "Preparation cancelled." when cancel is seen
// after a chunk.
void HashFileForKey(kernel::Sha1Context& sha, const std::filesystem::path& file, const std::atomic<bool>* cancel);

// The build key. Throws the texts above, or a file-system error of the walk.
std::string ComputeBuildKey(const std::filesystem::path& executable, const std::filesystem::path& compilerDir,
                            const std::string& supportedSha1, const std::atomic<bool>* cancel);

// SHA-1 of the module's file record, as 40 lower-case hex digits.
std::string ModuleHash(const std::filesystem::path& module);

// folder / ("guest-" + hash + ".so").
std::filesystem::path PublishedGuestPath(const std::filesystem::path& folder, const std::string& hash);

// Reads guest.key; true only when it holds exactly two white-space separated
// tokens, the first equal to key and the second 40 characters of
// "0123456789abcdef". A manifest that is no regular file, or larger than a few
// kilobytes, is logged and not trusted.
bool ReadTrustedManifest(const std::filesystem::path& manifest, const std::string& key, std::string& moduleHash);

}  // namespace app
