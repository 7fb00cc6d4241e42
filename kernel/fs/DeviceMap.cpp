#include "kernel/fs/DeviceMap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "app/services/Log.h"
#include "platform/HostFiles.h"

namespace kernel {
namespace {

constexpr const char* kCdRomKey = "\\DEVICE\\CDROM0";
constexpr int kMaxLinkPasses = 8;

struct FoldedFolder {
  std::unordered_map<std::string, std::string> byUpper;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t changeNs = 0;
};

constexpr size_t kMaxFoldedFolders = 256;

struct Device {
  std::string folder;
  int rootFd = -1;  // opened at mount, used by translations under the mutex
  bool strict = false;
  // Case-blind folder indexes by the folder's identity (device, inode), so a
  // lookup costs the same however deep the folder lies.
  std::map<std::pair<uint64_t, uint64_t>, FoldedFolder> folded;
};

struct FileSystemMaps {
  std::mutex mutex;
  std::map<std::string, Device> devices;
  std::map<std::string, std::string> links;
};

FileSystemMaps& Maps() {
  static FileSystemMaps maps;
  return maps;
}

// Whole-component prefix: U starts with key and ends there or continues with '\'.
bool IsComponentPrefix(const std::string& key, const std::string& upper) {
  return upper.size() >= key.size() && upper.compare(0, key.size(), key) == 0 &&
         (upper.size() == key.size() || upper[key.size()] == '\\');
}

std::vector<std::string> SplitComponents(const std::string& rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < rest.size()) {
    size_t cut = rest.find('\\', start);
    if (cut == std::string::npos) cut = rest.size();
    if (cut > start) parts.push_back(rest.substr(start, cut - start));
    start = cut + 1;
  }
  return parts;
}

// The case-blind index of one folder: upper-cased narrowed name -> the
// smallest (byte order) host name with that spelling.
FoldedFolder IndexFolder(const std::vector<std::string>& names) {
  FoldedFolder folder;
  for (const std::string& name : names) {
    std::string key = UpperAscii(Utf8ToLatin1(name));
    auto [it, inserted] = folder.byUpper.emplace(std::move(key), name);
    if (!inserted && name < it->second) it->second = name;
  }
  return folder;
}

int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The host name to use for component in the folder open as dirFd: the
// smallest (byte order) entry equal to it case-blind after narrowing, else
// the component as given. Called only when no entry has the exact name.
//
// Folder indexes are cached only for folders whose last status change lies
// more than a second before the index was built: any later change (create,
// delete, rename inside the folder, even a time stamp set back) moves the
// folder's status-change time past that point, even on file systems with
// coarse time stamps, so a cached index is never stale.
std::string MatchCaseBlind(Device& device, int dirFd, const std::string& component, const std::string& wide) {
  platform::HostStat folderStat = platform::StatDescriptor(dirFd);
  if (!folderStat.isDirectory) return wide;
  const std::pair<uint64_t, uint64_t> key{folderStat.device, folderStat.inode};
  const FoldedFolder* index = nullptr;
  auto cached = device.folded.find(key);
  if (cached != device.folded.end() && cached->second.changeNs == folderStat.changeNs) index = &cached->second;
  FoldedFolder fresh;
  if (!index) {
    std::vector<std::string> names;
    if (!platform::ListFolder(dirFd, names)) return wide;
    fresh = IndexFolder(names);
    fresh.device = folderStat.device;
    fresh.inode = folderStat.inode;
    fresh.changeNs = folderStat.changeNs;
    index = &fresh;
    if (folderStat.changeNs + 1000000000 < WallClockNs()) {
      if (device.folded.size() >= kMaxFoldedFolders) device.folded.clear();
      index = &(device.folded[key] = std::move(fresh));
    } else {
      device.folded.erase(key);
    }
  }
  auto hit = index->byUpper.find(UpperAscii(component));
  return hit == index->byUpper.end() ? wide : hit->second;
}

// Drops "." and resolves ".." lexically (never above the device folder), so
// the host walk below only ever descends. The result names the same entry as
// resolving each component in turn: a component ".." removes did not shape
// the names of those that stay.
std::vector<std::string> ResolveDots(std::vector<std::string> components) {
  size_t kept = 0;
  for (std::string& component : components) {
    if (component == ".") continue;
    if (component == "..") {
      if (kept > 0) --kept;
      continue;
    }
    if (&components[kept] != &component) components[kept] = std::move(component);
    ++kept;
  }
  components.resize(kept);
  return components;
}

// Walks the components below the device folder, one open folder at a time,
// taking each component's exact host name when it exists and else its
// case-blind match; components below a missing folder are kept as given.
// Linear in the path: every step opens one entry relative to the folder the
// previous step opened.
std::string WalkHost(Device& device, const std::vector<std::string>& components) {
  std::string relative;
  int dir = device.rootFd >= 0 ? platform::OpenBeneath(device.rootFd, "", O_PATH | O_DIRECTORY, 0, device.strict)
                               : -1;
  for (const std::string& component : components) {
    std::string wide = Latin1ToUtf8(component);
    if (dir >= 0) {
      int child = platform::OpenStepBeneath(device.rootFd, dir, relative, wide, device.strict);
      if (child < 0) {
        std::string matched = MatchCaseBlind(device, dir, component, wide);
        if (matched != wide) {
          wide = std::move(matched);
          child = platform::OpenStepBeneath(device.rootFd, dir, relative, wide, device.strict);
        }
      }
      ::close(dir);
      dir = child;
    }
    if (!relative.empty()) relative += '/';
    relative += wide;
  }
  if (dir >= 0) ::close(dir);
  return relative;
}

}  // namespace

std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return s;
}

std::string NormalizeGuestPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '\\') out.pop_back();
  return out;
}

std::string Latin1ToUtf8(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string Utf8ToLatin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
    bool valid = length > 1 && i + length <= utf8.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char d = static_cast<unsigned char>(utf8[i + k]);
      valid = (d & 0xC0) == 0x80;
      code = code << 6 | (d & 0x3F);
    }
    out.push_back(valid && code <= 0xFF ? char(code) : '?');
    i += valid ? length : 1;
  }
  return out;
}

void MountDrives(const std::string& gameFolder, const std::string& hddFolder) {
  FileSystemMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mutex);
  auto mount = [&](const std::string& key, const std::string& folder, bool strict) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    Device& device = maps.devices[key];
    if (device.rootFd >= 0) ::close(device.rootFd);
    device.folder = folder;
    device.strict = strict;
    device.folded.clear();
    device.rootFd = platform::OpenRoot(folder);
    if (device.rootFd < 0) app::LogPrint(3, "files: cannot open %s", folder.c_str());
  };
  mount(kCdRomKey, gameFolder, false);
  const char letters[] = {'E', 'C', 'X', 'Y', 'Z'};
  for (int i = 0; i < 5; ++i) {
    mount("\\DEVICE\\HARDDISK0\\PARTITION" + std::to_string(i + 1), hddFolder + "/" + letters[i], true);
  }
  maps.links["\\??\\D:"] = "\\Device\\CdRom0";
  DiscImage* image = GetCurrentDiscImage();
  app::LogPrint(1, "files: D: is %s, hard disk under %s", image ? image->Path().c_str() : gameFolder.c_str(),
                hddFolder.c_str());
}

bool AddSymbolicLink(const std::string& name, const std::string& target) {
  std::string key = UpperAscii(NormalizeGuestPath(name));
  if (key.empty() || key == "\\") return false;
  FileSystemMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mutex);
  maps.links[key] = NormalizeGuestPath(target);
  app::LogPrint(1, "files: link %s -> %s", name.c_str(), target.c_str());
  return true;
}

bool RemoveSymbolicLink(const std::string& name) {
  std::string key = UpperAscii(NormalizeGuestPath(name));
  FileSystemMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mutex);
  return maps.links.erase(key) > 0;
}

std::string QuerySymbolicLink(const std::string& name) {
  std::string key = UpperAscii(NormalizeGuestPath(name));
  FileSystemMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mutex);
  auto it = maps.links.find(key);
  return it == maps.links.end() ? std::string() : it->second;
}

PathResolution ResolveGuestPathFrom(const std::string& name, const std::string& rootGuestPath) {
  PathResolution result;
  const size_t limit = platform::MaxPathBytes();
  // Checked before any work, so an oversized name costs nothing under the mutex.
  if (name.size() > limit || rootGuestPath.size() > limit) {
    result.nameTooLong = true;
    return result;
  }
  std::string p = NormalizeGuestPath(name);
  if (!rootGuestPath.empty()) p = NormalizeGuestPath(rootGuestPath + "\\" + p);
  if (p.size() >= 2 && p[1] == ':') p = "\\??\\" + p;
  result.guestPath = p;
  if (p.size() > limit) {
    result.nameTooLong = true;
    return result;
  }

  FileSystemMaps& maps = Maps();
  std::lock_guard<std::mutex> lock(maps.mutex);
  for (int pass = 0; pass < kMaxLinkPasses; ++pass) {
    std::string upper = UpperAscii(p);
    auto hit = std::find_if(maps.links.begin(), maps.links.end(),
                            [&](const auto& link) { return IsComponentPrefix(link.first, upper); });
    if (hit == maps.links.end()) break;
    p = hit->second + p.substr(hit->first.size());
  }
  if (p.size() > limit) {
    result.nameTooLong = true;
    return result;
  }

  std::string upper = UpperAscii(p);
  std::pair<const std::string, Device>* device = nullptr;
  for (auto& entry : maps.devices) {
    if (IsComponentPrefix(entry.first, upper) && (!device || entry.first.size() > device->first.size())) {
      device = &entry;
    }
  }
  if (!device) return result;
  std::vector<std::string> components = SplitComponents(p.substr(device->first.size()));
  for (const std::string& component : components) {
    if (component.find(':') != std::string::npos || component.find('\0') != std::string::npos) return result;
  }
  if (device->first == kCdRomKey) {
    if (DiscImage* image = GetCurrentDiscImage()) {
      result.onDisc = true;
      result.discNode = image->FindPath(components);
      return result;
    }
  }
  Device& host = device->second;
  std::string relative = WalkHost(host, ResolveDots(std::move(components)));
  // Widening to UTF-8 can make the host path longer than the guest name.
  if (host.folder.size() + 1 + relative.size() > limit) {
    result.nameTooLong = true;
    return result;
  }
  result.relative = std::move(relative);
  result.deviceKey = device->first;
  result.hostRoot = host.folder;
  result.strict = host.strict;
  result.readOnly = device->first == kCdRomKey;
  result.hostPath = result.relative.empty() ? host.folder : host.folder + "/" + result.relative;
  return result;
}

int OpenResolutionRoot(const PathResolution& resolution) {
  if (resolution.hostRoot.empty()) return -1;
  return platform::OpenRoot(resolution.hostRoot);
}

bool ReadGuestFile(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  PathResolution r = ResolveGuestPathFrom(path, std::string());
  if (r.onDisc) {
    DiscImage* image = GetCurrentDiscImage();
    if (!image || !r.discNode || r.discNode->isDirectory) return false;
    out.assign(r.discNode->size, 0);
    if (r.discNode->size == 0 || image->ReadFileRange(*r.discNode, 0, out.data(), r.discNode->size) == r.discNode->size) {
      return true;
    }
    out.clear();
    return false;
  }
  if (r.hostPath.empty()) return false;
  int root = OpenResolutionRoot(r);
  if (root < 0) return false;
  int fd = platform::OpenBeneath(root, r.relative, O_RDONLY, 0, r.strict);
  ::close(root);
  if (fd < 0) return false;
  platform::HostStat st = platform::StatDescriptor(fd);
  bool ok = st.exists && !st.isDirectory;
  if (ok) {
    out.resize(st.size);
    ssize_t n = st.size ? platform::ReadAt(fd, 0, out.data(), st.size) : 0;
    ok = n == ssize_t(st.size);
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace kernel
