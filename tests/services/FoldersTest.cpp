#include "app/services/Folders.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "app/services/Instance.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/FileSizeLimit.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// A listing of every file and folder under root with file contents, so a
// fixture can be compared whole before and after a move.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {  // links not followed
    std::string rel = e.path().lexically_relative(root).string();  // a link named, not resolved
    if (e.is_symlink()) out[rel] = "<link " + fs::read_symlink(e.path()).string() + ">";
    else if (e.is_directory()) out[rel] = "<dir>";
    else if (e.is_regular_file()) out[rel] = ReadText(e.path());
    else out[rel] = "<other>";
  }
  return out;
}

void MakeHardDisk(const fs::path& hdd) {
  WriteText(hdd / "E" / "UDATA" / "save.bin", std::string(70000, 's'));
  WriteText(hdd / "C" / "xboxdashdata" / "x.dat", "dash");
  fs::create_directories(hdd / "Z");
  WriteText(hdd / "launch.bin", "launch");
}

TEST(Folders, HardDiskNamesAndTheProbe) {
  EXPECT_EQ(app::HardDiskFolderName(0), "hdd");
  EXPECT_EQ(app::HardDiskFolderName(1), "hdd");
  EXPECT_EQ(app::HardDiskFolderName(2), "hdd2");
  EXPECT_EQ(app::HardDiskFolderName(8), "hdd8");

  TempDir dir;
  EXPECT_TRUE(app::ProbeFolderWritable(dir / "userdata" / "deep"));
  EXPECT_TRUE(fs::is_directory(dir / "userdata" / "deep"));
  EXPECT_FALSE(fs::exists(dir / "userdata" / "deep" / ".write_probe"));
  fs::create_directory_symlink("/proc", dir / "proc-link");
  EXPECT_FALSE(app::ProbeFolderWritable(dir / "proc-link"));
  WriteText(dir / "file", "x");
  EXPECT_FALSE(app::ProbeFolderWritable(dir / "file"));
  EXPECT_FALSE(app::ProbeFolderWritable(dir / "file" / "below"));
}

// Where a file can be made but nothing written into it is kept (a full disk,
// here a file size limit of 0, which stops root too), the probe of a folder
// the game keeps data in fails with the write's error; the userdata probe
// asks only that the file can be made. Neither leaves its file behind.
TEST(Folders, TheKeepingProbeCountsAFailedWrite) {
  TempDir dir;
  const fs::path folder = dir / "hdd";
  fs::create_directories(folder);
  int keeps = -1, made = -1;
  {
    fixtures::FileSizeLimit limit(0);
    ASSERT_TRUE(limit.Set());
    keeps = app::ProbeFolderKeepsWritesWhy(folder);
    made = app::ProbeFolderWritableWhy(folder);
  }
  EXPECT_EQ(keeps, EFBIG);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(app::ProbeFolderKeepsWritesWhy(folder), 0);
  EXPECT_TRUE(fs::is_empty(folder));
}

// A symbolic link whose target is not there (a disk not mounted) is told
// apart from any other folder that cannot be written: its target is named,
// made absolute from the link's folder, and nothing is made there.
TEST(Folders, ALinkToAMissingFolderNamesItsTarget) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path link, target;  // no target: a plain folder or file
    bool makeTarget;
    std::string said;
  };
  const Case cases[] = {
      {"absolute, missing", dir / "a", dir / "gone disk" / "userdata", false,
       (dir / "gone disk" / "userdata").string()},
      {"relative, missing", dir / "install" / "b", "../unmounted/userdata", false,
       (dir / "unmounted" / "userdata").string()},
      {"present", dir / "c", dir / "there", true, ""},
      {"not a link", dir / "there", "", false, ""},
      {"nothing at all", dir / "none", "", false, ""},
  };
  fs::create_directories(dir / "install");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.makeTarget) fs::create_directories(c.target);
    if (!c.target.empty()) fs::create_directory_symlink(c.target, c.link);
    EXPECT_EQ(app::MissingLinkTarget(c.link), c.said);
    if (!c.said.empty()) {
      EXPECT_FALSE(app::ProbeFolderWritable(c.link));
      EXPECT_FALSE(fs::exists(c.said));
    }
  }
}

TEST(Folders, LegacyItemsBesideTheExecutable) {
  TempDir exe;
  const fs::path user = exe / "userdata";
  WriteText(exe / "settings.toml", "fps_cap = 30\n");
  MakeHardDisk(exe / "hdd");
  MakeHardDisk(exe / "hdd3");
  WriteText(exe / "logs" / "kestrelmoor.log", "old log");
  WriteText(exe / "CrashDumps" / "a.dmp", "dump");
  WriteText(exe / "shadercache" / "p.bin", "pipeline");
  auto hdd = Snapshot(exe / "hdd");

  app::MoveLegacyUserDataFrom(exe.path(), user, exe.path());

  EXPECT_EQ(ReadText(user / "settings.toml"), "fps_cap = 30\n");
  EXPECT_EQ(Snapshot(user / "hdd"), hdd);
  EXPECT_EQ(Snapshot(user / "hdd3"), hdd);
  EXPECT_EQ(ReadText(user / "logs" / "kestrelmoor.log"), "old log");
  EXPECT_EQ(ReadText(user / "crashes" / "a.dmp"), "dump");
  EXPECT_EQ(ReadText(user / "cache" / "p.bin"), "pipeline");
  for (const char* gone : {"settings.toml", "hdd", "hdd3", "logs", "CrashDumps", "shadercache"})
    EXPECT_FALSE(fs::exists(exe / gone)) << gone;
  EXPECT_TRUE(fs::is_directory(user / "hdd"));
}

TEST(Folders, ExistingTargetsWin) {
  TempDir exe;
  const fs::path user = exe / "userdata";
  WriteText(exe / "settings.toml", "legacy\n");
  WriteText(user / "settings.toml", "current\n");
  WriteText(exe / "hdd" / "E" / "a", "legacy");
  WriteText(user / "hdd" / "E" / "a", "current");
  app::MoveLegacyUserDataFrom(exe.path(), user, {});
  EXPECT_EQ(ReadText(exe / "settings.toml"), "legacy\n");
  EXPECT_EQ(ReadText(user / "settings.toml"), "current\n");
  EXPECT_EQ(ReadText(exe / "hdd" / "E" / "a"), "legacy");
  EXPECT_EQ(ReadText(user / "hdd" / "E" / "a"), "current");
}

bool OnOtherFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(Folders, CopiesAcrossFileSystemsLoseNothing) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir exe;
  TempDir shm("/dev/shm");
  if (!OnOtherFileSystem(exe.path(), shm.path())) GTEST_SKIP() << "/dev/shm is on the same file system";
  const fs::path user = exe / "userdata";
  fs::create_directory_symlink(shm.path(), user);  // userdata on another volume
  MakeHardDisk(exe / "hdd");
  fs::create_symlink("E/UDATA", exe / "hdd" / "E" / "link");
  WriteText(exe / "settings.toml", "fps_cap = 30\n");
  WriteText(exe / "CrashDumps" / "a.dmp", "dump");
  auto hdd = Snapshot(exe / "hdd");

  app::MoveLegacyUserDataFrom(exe.path(), user, {});

  EXPECT_EQ(Snapshot(shm / "hdd"), hdd);
  EXPECT_TRUE(fs::is_symlink(shm / "hdd" / "E" / "link"));
  EXPECT_EQ(ReadText(shm / "settings.toml"), "fps_cap = 30\n");
  EXPECT_EQ(ReadText(shm / "crashes" / "a.dmp"), "dump");
  EXPECT_FALSE(fs::exists(exe / "hdd"));
  EXPECT_FALSE(fs::exists(exe / "settings.toml"));
  EXPECT_FALSE(fs::exists(exe / "CrashDumps"));
  for (const auto& e : fs::directory_iterator(shm.path()))
    EXPECT_EQ(e.path().filename().string().find(".migrating"), std::string::npos);
}

TEST(Folders, AFailedCopyKeepsTheSource) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir exe;
  TempDir shm("/dev/shm");
  if (!OnOtherFileSystem(exe.path(), shm.path())) GTEST_SKIP() << "/dev/shm is on the same file system";
  const fs::path user = shm / "userdata";
  MakeHardDisk(exe / "hdd");
  // A named pipe cannot be copied: the copy fails part-way through.
  ASSERT_EQ(mkfifo((exe / "hdd" / "E" / "pipe").c_str(), 0644), 0);
  auto before = Snapshot(exe / "hdd");
  EXPECT_FALSE(app::MoveLegacyItem(exe / "hdd", user / "hdd", true));
  EXPECT_EQ(Snapshot(exe / "hdd"), before);
  EXPECT_FALSE(fs::exists(user / "hdd"));
  EXPECT_FALSE(fs::exists(user / ".hdd.migrating"));
}

TEST(Folders, WorkingDirectoryGivesUpOnlyWhatIsOurs) {
  TempDir exe, home;
  const fs::path user = exe / "userdata";
  // Recognisably ours.
  WriteText(home / "settings.toml", "fps_cap = 30\n");
  MakeHardDisk(home / "hdd");
  WriteText(home / "logs" / "kestrelmoor.log", "ours");
  app::MoveLegacyUserDataFrom(exe.path(), user, home.path());
  EXPECT_EQ(ReadText(user / "settings.toml"), "fps_cap = 30\n");
  EXPECT_TRUE(fs::exists(user / "hdd" / "launch.bin"));
  EXPECT_EQ(ReadText(user / "logs" / "kestrelmoor.log"), "ours");
  EXPECT_FALSE(fs::exists(home / "hdd"));

  // Someone else's folders of the same names stay where they are.
  TempDir exe2, home2;
  const fs::path user2 = exe2 / "userdata";
  WriteText(home2 / "settings.toml", "[editor]\ntheme = 'dark'\n");
  WriteText(home2 / "hdd" / "E" / "a", "x");
  WriteText(home2 / "hdd" / "photos" / "b.jpg", "y");
  WriteText(home2 / "logs" / "syslog", "z");
  auto before = Snapshot(home2.path());
  app::MoveLegacyUserDataFrom(exe2.path(), user2, home2.path());
  EXPECT_EQ(Snapshot(home2.path()), before);
  EXPECT_FALSE(fs::exists(user2 / "settings.toml"));
  EXPECT_TRUE(fs::is_empty(user2 / "hdd"));
  EXPECT_TRUE(fs::is_empty(user2 / "logs"));
}

// A settings file in the working directory that would overflow the parser's
// stack, or one too large to be ours, is not taken for ours and stays put.
TEST(Folders, HostileSettingsInTheWorkingDirectoryStayPut) {
  std::string deep = "fps_cap = 30\n";
  for (int i = 0; i < 31000; ++i) deep += i ? ".a" : "a";
  deep += " = 1\n";
  const std::string large = "fps_cap = 30\n#" + std::string(2 << 20, 'x') + "\n";
  const std::string* texts[] = {&deep, &large};
  for (const std::string* text : texts) {
    TempDir exe, home;
    WriteText(home / "settings.toml", *text);
    app::MoveLegacyUserDataFrom(exe.path(), exe / "userdata", home.path());
    EXPECT_EQ(ReadText(home / "settings.toml"), *text);
    EXPECT_FALSE(fs::exists(exe / "userdata" / "settings.toml"));
  }
}

// In a shared working directory another user can plant folders that look
// like ours: only items the current user owns are moved, and a symbolic link
// (the item itself, or anything inside a folder that is looked at) makes it
// not ours. Each case starts from a copy that would otherwise be moved.
struct PlantedCase {
  const char* name;
  const char* planted;  // the item that must stay
  void (*plant)(const fs::path& home, const fs::path& elsewhere, uid_t other);
};

void ExpectPlantedItemStays(const PlantedCase& c) {
  SCOPED_TRACE(c.name);
  TempDir exe, home, elsewhere;
  const fs::path user = exe / "userdata";
  WriteText(elsewhere / "secret.log", "not the program's");
  WriteText(home / "settings.toml", "fps_cap = 30\n");
  MakeHardDisk(home / "hdd");
  WriteText(home / "logs" / "kestrelmoor.log", "ours");
  c.plant(home.path(), elsewhere.path(), geteuid() + 4321);
  const auto before = Snapshot(home.path());
  const auto beforeElsewhere = Snapshot(elsewhere.path());
  app::MoveLegacyUserDataFrom(exe.path(), user, home.path());
  // The planted item stays byte for byte; the genuine ones still move.
  const auto after = Snapshot(home.path());
  const auto moved = Snapshot(user);
  const std::string planted = c.planted;
  for (const auto& [path, contents] : before) {
    const bool isPlanted = path == planted || path.rfind(planted + "/", 0) == 0;
    const auto& where = isPlanted ? after : moved;
    if (!where.count(path)) {
      ADD_FAILURE() << path << (isPlanted ? " was moved" : " was not moved");
      continue;
    }
    EXPECT_EQ(where.at(path), contents) << path;
    if (!isPlanted) {
      EXPECT_FALSE(after.count(path)) << path << " is still in the working directory";
    }
  }
  EXPECT_EQ(Snapshot(elsewhere.path()), beforeElsewhere);
}

// Giving a file to another owner takes root, so these cases run only as root.
TEST(Folders, WorkingDirectoryLeavesOtherOwnersAlone) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing a file to another owner (chown) takes root; this runs as uid " << geteuid();
  const PlantedCase cases[] = {
      {"hdd of another user", "hdd",
       [](const fs::path& home, const fs::path&, uid_t uid) {
         ASSERT_EQ(chown((home / "hdd").c_str(), uid, uid), 0);
       }},
      {"logs of another user", "logs",
       [](const fs::path& home, const fs::path&, uid_t uid) {
         ASSERT_EQ(chown((home / "logs").c_str(), uid, uid), 0);
       }},
      {"settings of another user", "settings.toml",
       [](const fs::path& home, const fs::path&, uid_t uid) {
         ASSERT_EQ(chown((home / "settings.toml").c_str(), uid, uid), 0);
       }},
  };
  for (const PlantedCase& c : cases) ExpectPlantedItemStays(c);
}

TEST(Folders, WorkingDirectoryLeavesSymbolicLinksAlone) {
  const PlantedCase cases[] = {
      {"partition folder that is a link", "hdd",
       [](const fs::path& home, const fs::path& elsewhere, uid_t) {
         fs::remove_all(home / "hdd" / "Z");
         fs::create_directory_symlink(elsewhere, home / "hdd" / "Z");
       }},
      {"log file that is a link", "logs",
       [](const fs::path& home, const fs::path& elsewhere, uid_t) {
         fs::create_symlink(elsewhere / "secret.log", home / "logs" / "kestrelmoor-2.log");
       }},
      {"hdd that is a link", "hdd",
       [](const fs::path& home, const fs::path& elsewhere, uid_t) {
         fs::rename(home / "hdd", elsewhere / "hdd");
         fs::create_directory_symlink(elsewhere / "hdd", home / "hdd");
       }},
      {"settings that is a link", "settings.toml",
       [](const fs::path& home, const fs::path& elsewhere, uid_t) {
         fs::rename(home / "settings.toml", elsewhere / "settings.toml");
         fs::create_symlink(elsewhere / "settings.toml", home / "settings.toml");
       }},
  };
  for (const PlantedCase& c : cases) ExpectPlantedItemStays(c);
}

TEST(Folders, WorkingDirectoryEqualToUserdataOrExeIsSkipped) {
  TempDir exe;
  const fs::path user = exe / "userdata";
  fs::create_directories(user);
  WriteText(user / "hdd" / "E" / "a", "x");
  app::MoveLegacyUserDataFrom(exe.path(), user, user);
  EXPECT_EQ(ReadText(user / "hdd" / "E" / "a"), "x");
  for (const char* name : {"hdd", "logs", "crashes", "cache"}) EXPECT_TRUE(fs::is_directory(user / name));
}

// The probe proves a folder writable without ever writing into a file that
// exists: a link planted at the old probe name, to a file outside or to
// nothing, is neither followed nor written through. Like a link in the place
// of any file the program keeps, it is removed with a log line; the probe
// leaves nothing else behind. In a child: with no log file open that line is
// kept for one, and this process's later log files must not receive it.
TEST(Folders, TheProbeNeverWritesThroughALink) {
  struct Case {
    const char* name;
    bool targetExists;
  };
  for (const Case& c : {Case{"to a file", true}, Case{"dangling", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path userdata = dir / "userdata";
    fs::create_directories(userdata);
    const fs::path outside = dir / "outside.txt";
    if (c.targetExists) WriteText(outside, "the user's own text\n");
    fs::create_symlink(outside, userdata / ".write_probe");
    auto expected = Snapshot(dir.path());
    expected.erase("userdata/.write_probe");
    const fs::path report = dir / "report.txt";
    shelltest::RunInChild([&] {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      testlog::Capture capture;
      const bool writable = app::ProbeFolderWritable(userdata);
      std::ofstream out(report);
      out << (writable ? "writable" : "refused") << "\n";
      for (const std::string& l : capture.Lines()) out << l << "\n";
    });
    const std::vector<std::string> lines = testsupport::Lines(ReadText(report));
    fs::remove(report);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "writable");
    const std::string said = ".write_probe was a symbolic link, not a file; it was removed";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(said) != l.npos; }))
        << testing::PrintToString(lines);
    EXPECT_EQ(Snapshot(dir.path()), expected);
    if (c.targetExists) EXPECT_EQ(ReadText(outside), "the user's own text\n");
    else EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  }
}

// The probe never waits on what stands in its file's place (a FIFO nobody
// reads would stop the very first step of every start): the thing is replaced,
// the probe succeeds and the log will say so. Run in a child with a time-out.
TEST(Folders, TheProbeReplacesAFifoInItsPlace) {
  TempDir dir;
  const fs::path userdata = dir / "userdata";
  fs::create_directories(userdata);
  ASSERT_EQ(mkfifo((userdata / ".write_probe").c_str(), 0600), 0);
  const fs::path report = dir / "report.txt";
  const shelltest::ChildEnd end = shelltest::RunInChild(
      [&] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        testlog::Capture capture;
        const bool ok = app::ProbeFolderWritable(userdata);
        std::ofstream out(report);
        out << (ok ? "writable" : "refused") << "\n";
        for (const std::string& l : capture.Lines()) out << l << "\n";
      },
      20000);
  ASSERT_FALSE(end.timedOut) << "the probe waited on a FIFO";
  EXPECT_EQ(ReadText(report), "writable\n3|userdata: " + (userdata / ".write_probe").string() +
                                  " was a FIFO, not a file; it was removed\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(userdata / ".write_probe")));
}

// A file the program owns makes room for itself, whatever stands in its place,
// and says what it did; a regular file and nothing at all are left alone; a
// symbolic link goes whatever it points at (its target is never touched); a
// folder with contents is moved aside whole.
TEST(Folders, OwnedFilesReplaceWhatStandsInTheirPlace) {
  TempDir dir;
  WriteText(dir / "elsewhere.txt", "target");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string line;  // empty: nothing to say
    bool stays;        // the entry is still there afterwards
  };
  auto socketAt = [](const fs::path& p) { ASSERT_TRUE(fixtures::MakeUnixSocketAt(p.string())); };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "", false},
      {"file", [](const fs::path& p) { WriteText(p, "x"); }, "", true},
      {"link-to-file", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere.txt", p); },
       "was a symbolic link, not a file; it was removed", false},
      {"dangling-link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere" / "new.txt", p); },
       "was a symbolic link, not a file; it was removed", false},
      {"link-to-folder", [&](const fs::path& p) { fs::create_symlink(dir.path(), p); },
       "was a symbolic link, not a file; it was removed", false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "was a FIFO, not a file; it was removed",
       false},
      {"socket", socketAt, "was a socket, not a file; it was removed", false},
      {"link-to-device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "was a symbolic link, not a file; it was removed", false},
      {"empty-folder", [](const fs::path& p) { fs::create_directory(p); }, "was a folder, not a file; it was removed",
       false},
      {"full-folder", [](const fs::path& p) { WriteText(p / "inner" / "keep.txt", "kept"); },
       "was a folder, not a file; it was moved to ", false},
  };
  // In a child: with no log file open the lines are kept for one, and this
  // process's later log files must not receive them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    c.make(path);
    const fs::path report = dir / "report.txt";
    shelltest::RunInChild([&] {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      testlog::Capture capture;
      const bool room = app::MakeRoomForOwnedFile(path);
      std::ofstream out(report);
      out << room << "\n";
      for (const std::string& l : capture.Lines()) out << l << "\n";
    });
    const std::vector<std::string> lines = testsupport::Lines(ReadText(report));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "1");
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), 1u) << lines.back();
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1].rfind("3|userdata: " + path.string() + " " + c.line, 0), 0u) << lines[1];
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.stays);
  }
  EXPECT_EQ(ReadText(dir / "elsewhere.txt"), "target");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path())));
  EXPECT_EQ(ReadText(dir / "full-folder.aside" / "inner" / "keep.txt"), "kept");
  // A second folder in the same place goes to the next free name.
  WriteText(dir / "full-folder" / "again.txt", "again");
  shelltest::RunInChild([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    app::MakeRoomForOwnedFile(dir / "full-folder");
  });
  EXPECT_EQ(ReadText(dir / "full-folder.aside-2" / "again.txt"), "again");
}

// One running copy per instance: the hard-disk folder is claimed for the
// process's life; another process finds it busy and learns a free number.
TEST(Folders, AnInstanceFolderIsClaimedByOneProcessAtATime) {
  TempDir dir;
  const fs::path userdata = dir / "userdata";
  ASSERT_EQ(app::ClaimInstanceFolder(userdata / "hdd", 0), app::InstanceClaim::Claimed);
  EXPECT_TRUE(fs::is_directory(userdata / "hdd"));
  const fs::path report = dir / "report.txt";
  auto look = [&](int waitMs) {
    shelltest::RunInChild([&] {
      const app::InstanceClaim claim = app::ClaimInstanceFolder(userdata / "hdd", waitMs);
      std::ofstream(report) << int(claim) << " " << app::FreeInstanceNumber(userdata);
    });
    return ReadText(report);
  };
  EXPECT_EQ(look(0), std::to_string(int(app::InstanceClaim::Busy)) + " 2");
  // A waiting claim gets the folder once the holder lets go.
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app::ReleaseInstanceClaim();
  });
  EXPECT_EQ(look(20000), std::to_string(int(app::InstanceClaim::Claimed)) + " 2");
  release.join();
  // Instance 2 running: the default copy's hard disk is free, so 1 is the
  // free one; with that running too, 3.
  ASSERT_EQ(app::ClaimInstanceFolder(userdata / "hdd2", 0), app::InstanceClaim::Claimed);
  EXPECT_EQ(app::FreeInstanceNumber(userdata), 1);
  const int first = ::open((userdata / "hdd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::flock(first, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(app::FreeInstanceNumber(userdata), 3);
  ::close(first);
  app::ReleaseInstanceClaim();
  // A file in a folder's place cannot be claimed.
  WriteText(userdata / "hdd5", "not a folder");
  EXPECT_EQ(app::ClaimInstanceFolder(userdata / "hdd5", 0), app::InstanceClaim::Unavailable);
  app::ReleaseInstanceClaim();
}

}  // namespace
