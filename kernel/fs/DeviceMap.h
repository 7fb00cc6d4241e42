#pragma once
// The device map (device name to host folder), the symbolic-link map (link
// name to target path) and the translation of Xbox object names to a host
// path or an entry of the current disc image.
//
// Both maps and every translation are serialised by one file-system mutex.
// Guest names are 8-bit Latin-1; host paths are UTF-8 bytes.
//
// Containment: a translation only ever names the device's host folder plus
// components ("." and ".." are resolved lexically and never climb above the
// device folder). On the hard-disk partitions every host access then resolves
// beneath the device folder (no symbolic link may leave it); on the game
// folder links are followed, since the user may place data there as they
// like. A component holding ':' or a NUL byte reaches nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/fs/DiscImage.h"

namespace kernel {

struct PathResolution {
  std::string hostPath;                // device folder + relative; empty when the name maps to nothing on the host
  bool onDisc = false;                 // the name lies on the current disc image
  const DiscNode* discNode = nullptr;  // the disc entry, null when it does not exist
  // Host side, set whenever hostPath is:
  std::string deviceKey;  // upper-case device name, e.g. \DEVICE\HARDDISK0\PARTITION1
  std::string hostRoot;   // the device's host folder
  std::string relative;   // below hostRoot, '/'-separated; empty for the device folder itself
  bool strict = false;    // hard-disk partition: resolve beneath hostRoot, links may not leave it
  bool readOnly = false;  // the game disc (folder form): nothing may be created, written or removed
  // The full normalised guest path (root directory joined, before links).
  std::string guestPath;
  // The name (or the host path it leads to) is longer than the host accepts
  // in one call; it maps to nothing and callers answer 0xC0000106.
  bool nameTooLong = false;

  bool IsDeviceRoot() const { return !hostPath.empty() && relative.empty(); }
};

// '/' becomes '\', runs of '\' become one, trailing '\' dropped (a lone "\"
// stays).
std::string NormalizeGuestPath(const std::string& path);

// Upper-cases a to z only.
std::string UpperAscii(std::string s);

// Fills the device map: \Device\CdRom0 is gameFolder, Partition1-5 are the
// folders E, C, X, Y, Z of hddFolder (created with their parents), and adds
// the link \??\D: -> \Device\CdRom0. Existing entries are replaced.
void MountDrives(const std::string& gameFolder, const std::string& hddFolder);

// Adds or replaces a link. False (nothing changed) for an empty name or "\",
// which would otherwise capture every path.
bool AddSymbolicLink(const std::string& name, const std::string& target);

// Removes a link; true when one was removed.
bool RemoveSymbolicLink(const std::string& name);

// The target of a link, empty when there is none.
std::string QuerySymbolicLink(const std::string& name);

// Translates a guest object name. rootGuestPath is the guest path of the
// directory a relative name is opened against (empty for none). Takes the
// file-system mutex. A name, or the host path it leads to, longer than
// platform::MaxPathBytes() is refused (nameTooLong). The work is linear in
// the length of the name.
PathResolution ResolveGuestPathFrom(const std::string& name, const std::string& rootGuestPath);

// Reads a whole guest file (disc or host); out is empty on failure.
bool ReadGuestFile(const std::string& path, std::vector<uint8_t>& out);

// Opens the host folder of a resolution as a root for the beneath calls of
// platform/HostFiles.h; -1 on failure.
int OpenResolutionRoot(const PathResolution& resolution);

// Latin-1 guest bytes to UTF-8 host bytes, and back (code points above 255
// and malformed bytes become '?').
std::string Latin1ToUtf8(const std::string& latin1);
std::string Utf8ToLatin1(const std::string& utf8);

}  // namespace kernel
