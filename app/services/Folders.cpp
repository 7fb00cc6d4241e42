#include "app/services/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "app/services/Log.h"
#include "app/services/SettingsText.h"
#include "app/services/TitleProfile.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace app {
namespace {

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Copies folders, regular files and symlinks (as links); anything else (a
// named pipe would block the open forever, a device) fails the copy.
bool CopyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(src, ec);
  if (ec) return false;
  if (fs::is_symlink(st)) {
    fs::copy_symlink(src, dst, ec);
    return !ec;
  }
  if (fs::is_regular_file(st)) {
    fs::copy_file(src, dst, fs::copy_options::none, ec);
    return !ec;
  }
  if (!fs::is_directory(st)) return false;
  if (!fs::create_directory(dst, ec) || ec) return false;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
    if (!CopyTree(it->path(), dst / it->path().filename())) return false;
  return !ec;
}

// Copies src to scratch completely, or leaves nothing at scratch.
bool CopyWhole(const fs::path& src, const fs::path& scratch) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (CopyTree(src, scratch)) return true;
  fs::remove_all(scratch, ec);
  return false;
}

// In a folder others may write to (a shared working directory) an item is
// taken only when the current user owns it and it is no symbolic link: a
// folder another user planted would otherwise become ours with their files.
bool OwnedByUsAndNotALink(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

// The type of an entry itself: a symbolic link inside a folder of ours is not
// followed, so a link to a folder or file elsewhere never counts as ours.
fs::file_type OwnType(const fs::directory_entry& e) {
  std::error_code ec;
  const fs::file_status st = e.symlink_status(ec);
  return ec ? fs::file_type::unknown : st.type();
}

// The program's hard-disk folder holds only the partition folders and the
// files a relaunch leaves there.
bool LooksLikeHardDisk(const fs::path& dir) {
  if (!IsDir(dir)) return false;
  std::error_code ec;
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    bool partition = name.size() == 1 && std::string("ECXYZ").find(name[0]) != std::string::npos;
    bool relaunch_file = name == "launch.bin" || name == "display.bin";
    const fs::file_type type = OwnType(e);
    if (partition ? type != fs::file_type::directory : !(relaunch_file && type == fs::file_type::regular))
      return false;
    ++entries;
  }
  return !ec && entries > 0;
}

// The program's log folder holds only its own log files.
bool LooksLikeLogFolder(const fs::path& dir) {
  if (!IsDir(dir)) return false;
  const std::string short_name = Profile().short_name ? Profile().short_name : "";
  std::error_code ec;
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    bool ours = name == "guest-build.log" ||
                (!short_name.empty() && name.rfind(short_name, 0) == 0 && name.size() > 4 &&
                 name.compare(name.size() - 4, 4, ".log") == 0);
    if (!ours || OwnType(e) != fs::file_type::regular) return false;
    ++entries;
  }
  return !ec && entries > 0;
}

// A settings file is ours when it parses and holds at least one of our keys.
bool LooksLikeSettingsFile(const fs::path& file) {
  std::string text;
  if (platform::ReadRegularFile(file.string(), kMaxSettingsFileBytes, text) != platform::ReadOutcome::Read)
    return false;
  toml::table table;
  std::string reason;
  if (!ParseSettingsText(text, file.string(), table, reason)) return false;
  static const char* const kKeys[] = {"display_mode", "width", "height", "render_percent",
                                      "fps_cap", "vsync", "anisotropic_filtering",
                                      "aspect_ratio", "ultrawide", "join_ip", "hdr",
                                      "hdr_paper_white", "hdr_peak"};
  for (const char* key : kKeys)
    if (table.contains(key)) return true;
  return false;
}

// Makes dir when missing and a probe file in it; with keepWrites the write
// into that file and its close must succeed as well.
int ProbeFolder(const fs::path& dir, bool keepWrites) {
  std::error_code ec;
  bool exists = fs::exists(dir, ec);
  if (!exists || ec) {
    ec.clear();
    fs::create_directories(dir, ec);
    if (ec) return ec.value() ? ec.value() : EIO;
  }
  // Older releases wrote a fixed ".write_probe"; what stands there now is
  // cleared when it could hold up a reader, but never written into.
  MakeRoomForOwnedFile(dir / ".write_probe");
  // A fresh name that nothing may stand at: O_EXCL refuses an existing file
  // and any link, so the probe can never write through a link to a file
  // elsewhere, nor create one at a dangling link's target.
  std::string probe = (dir / ".write_probe-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return errno ? errno : EIO;
  int error = 0;
  if (!platform::WriteAll(fd, "probe\n", 6)) error = errno ? errno : EIO;
  // The close is where a file system that defers its space (a network one)
  // reports a write it cannot keep.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  ::unlink(probe.c_str());
  return keepWrites ? error : 0;
}

// The test seam's folder; empty: the one beside the executable. Made on first
// use, so a test suite may set it while its statics are initialised.
struct UserdataForTests {
  std::mutex mutex;
  fs::path folder;
};
UserdataForTests& TestsUserdata() {
  static UserdataForTests seam;
  return seam;
}

}  // namespace

fs::path ExeDirectory() { return fs::path(platform::ExecutablePath()).parent_path(); }

fs::path UserdataDirectory() {
  {
    UserdataForTests& seam = TestsUserdata();
    std::lock_guard<std::mutex> lock(seam.mutex);
    if (!seam.folder.empty()) return seam.folder;
  }
  return ExeDirectory() / "userdata";
}

void SetUserdataDirectoryForTests(const fs::path& folder) {
  UserdataForTests& seam = TestsUserdata();
  std::lock_guard<std::mutex> lock(seam.mutex);
  seam.folder = folder;
}

std::string HardDiskFolderName(int instance) {
  return instance < 2 ? std::string("hdd") : "hdd" + std::to_string(instance);
}

int ProbeFolderWritableWhy(const fs::path& dir) { return ProbeFolder(dir, false); }

int ProbeFolderKeepsWritesWhy(const fs::path& dir) { return ProbeFolder(dir, true); }

std::string MissingLinkTarget(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return {};
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec || target.empty()) return {};
  if (target.is_relative()) target = path.parent_path() / target;
  return target.lexically_normal().string();
}

bool ProbeFolderWritable(const fs::path& dir) { return ProbeFolderWritableWhy(dir) == 0; }

bool MakeRoomForOwnedFile(const fs::path& path) {
  std::string said;
  const bool room = platform::MakeRoomForFileSaying(path.string(), said);
  if (!said.empty()) LogPrintKept(3, "userdata: %s", said.c_str());
  return room;
}

bool ProbeUserdataWritable() { return ProbeFolderWritable(UserdataDirectory()); }

int ProbeUserdataWritableWhy() { return ProbeFolderWritableWhy(UserdataDirectory()); }

bool MoveLegacyItem(const fs::path& src, const fs::path& dst, bool allow_copy) {
  if (!Exists(src) || Exists(dst)) return false;
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  ec.clear();
  fs::rename(src, dst, ec);
  if (!ec) return true;
  if (!allow_copy) return false;
  // Another file system: copy to a scratch name, publish it by a rename on the
  // target's own file system, and only then remove the source. A copy that
  // fails half-way (full disk, unreadable file) leaves the source untouched.
  // The name is built by appending: a literal put in front of a temporary
  // string reads to GCC 12's Release optimiser as an overlapping copy.
  std::string name = ".";
  name += dst.filename().string();
  name += ".migrating";
  const fs::path scratch = dst.parent_path() / name;
  if (!CopyWhole(src, scratch)) return false;
  ec.clear();
  fs::rename(scratch, dst, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return false;
  }
  ec.clear();
  fs::remove_all(src, ec);
  return true;
}

void MoveLegacyUserDataFrom(const fs::path& exe_dir, const fs::path& userdata,
                            const fs::path& cwd) {
  const char* settings = Profile().settings_file_name;
  if (settings) MoveLegacyItem(exe_dir / settings, userdata / settings, true);
  for (int n = 0; n <= 8; ++n) {
    std::string hdd = HardDiskFolderName(n);
    MoveLegacyItem(exe_dir / hdd, userdata / hdd, true);
  }
  MoveLegacyItem(exe_dir / "logs", userdata / "logs", true);
  MoveLegacyItem(exe_dir / "CrashDumps", userdata / "crashes", true);
  MoveLegacyItem(exe_dir / "shadercache", userdata / "cache", true);

  // The working directory may be anyone's folder (a home directory, a shared
  // folder): take only what the user owns and is recognisably ours, and never
  // copy from there.
  if (!cwd.empty()) {
    fs::path here = cwd.lexically_normal();
    if (here != exe_dir.lexically_normal() && here != userdata.lexically_normal()) {
      if (settings && OwnedByUsAndNotALink(here / settings) && LooksLikeSettingsFile(here / settings))
        MoveLegacyItem(here / settings, userdata / settings, false);
      if (OwnedByUsAndNotALink(here / "hdd") && LooksLikeHardDisk(here / "hdd"))
        MoveLegacyItem(here / "hdd", userdata / "hdd", false);
      if (OwnedByUsAndNotALink(here / "logs") && LooksLikeLogFolder(here / "logs"))
        MoveLegacyItem(here / "logs", userdata / "logs", false);
    }
  }

  for (const char* name : {"hdd", "logs", "crashes", "cache"}) {
    std::error_code ec;
    fs::create_directories(userdata / name, ec);
  }
}

void MoveLegacyUserData() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  MoveLegacyUserDataFrom(ExeDirectory(), UserdataDirectory(), cwd);
}

}  // namespace app
