// The test title booted by the test executable as a user starts it: from an
// extracted folder and from a disc image, relaunching itself, taking over a
// previous run's launch data and display, and failing to boot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "tests/e2e/InstallFolder.h"

namespace {

namespace fs = std::filesystem;

// What the title's file-system run writes: one line per step, statuses and
// values as eight hex digits.
const char* const kExpectedResults =
    "link 00000000 \n"
    "exact 00000000 00000000 0000001A hello from the test title\n"
    "mis-cased 00000000 00000000 0000001A hello from the test title\n"
    "list readme.txt\n"
    "end 80000006 \n"
    "attributes 00000000 0000001A 00000010 \n"
    "section 00000000 00000000 18110A03 \n"
    "tls 00000044 \n"
    "tick moves\n";

std::string Listing(const e2e::InstallFolder& folder) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(folder.Root()))
    out += e.path().string() + "\n";
  return out;
}

class BootEndToEnd : public ::testing::Test {
 protected:
  // One module prepared for the whole suite; each folder starts warm from a
  // copy of it.
  static void SetUpTestSuite() {
    prepared_ = new e2e::InstallFolder;
    prepared_->Prepare();
  }
  static void TearDownTestSuite() {
    delete prepared_;
    prepared_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end runs need an X display";
    ASSERT_TRUE(fs::exists(prepared_->Root() / "userdata/guest/guest.key")) << prepared_->Log();
  }
  // A folder with the prepared module.
  static std::unique_ptr<e2e::InstallFolder> Folder() {
    auto folder = std::make_unique<e2e::InstallFolder>();
    folder->CopyPreparedModule(*prepared_);
    return folder;
  }
  static inline e2e::InstallFolder* prepared_ = nullptr;

  void ExpectFileRun(const e2e::InstallFolder& folder, const e2e::RunEnd& end) {
    const std::string log = folder.Log();
    EXPECT_FALSE(end.watchdog) << log;
    EXPECT_EQ(end.exitCode, 0) << log << folder.Console() << Listing(folder);
    EXPECT_TRUE(e2e::HasLine(e2e::LogLines(log), "Exit (0)")) << log;
    EXPECT_EQ(folder.Read("userdata/hdd/E/results.txt"), kExpectedResults) << log;
  }
};

TEST_F(BootEndToEnd, FromAnExtractedFolder) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  // A stale snapshot without launch data is removed and not used.
  fs::create_directories(folder.Hdd());
  fixtures::WriteHostFile((folder.Hdd() / "display.bin").string(), "DPSP stale");
  ExpectFileRun(folder, folder.Run());
  EXPECT_FALSE(fs::exists(folder.Hdd() / "display.bin"));
  EXPECT_FALSE(fs::exists(folder.Hdd() / "launch.bin"));
}

TEST_F(BootEndToEnd, FromADiscImage) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.MakeDiscImage();
  ExpectFileRun(folder, folder.Run());
  // The image is the game disc: nothing of it appears as host files.
  EXPECT_FALSE(fs::exists(folder.Assets() / "data"));
}

TEST_F(BootEndToEnd, RelaunchesItselfIntoANewProcess) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  fixtures::WriteHostFile((folder.Assets() / "relaunch.flag").string(), "1");
  const e2e::RunEnd end = folder.Run();
  const std::string log = folder.Log();
  EXPECT_FALSE(end.watchdog) << log;
  EXPECT_EQ(end.exitCode, 0) << log << folder.Console();
  const auto lines = e2e::LogLines(log);
  // One log holds both runs: the old one ends without an exit line, the new
  // one says it was relaunched and ends in order.
  size_t relaunched = 0, exits = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "Relaunched: default.xbe") relaunched = i + 1;
    if (lines[i] == "Exit (0)") {
      ++exits;
      EXPECT_GT(relaunched, 0u) << log;
    }
  }
  EXPECT_GT(relaunched, 0u) << log;
  EXPECT_EQ(exits, 1u) << log;
  EXPECT_EQ(folder.Read("userdata/hdd/E/relaunch.txt"), "launch 00000007 \\Device\\CdRom0\\default.xbe\nno display\n")
      << log;
  EXPECT_FALSE(fs::exists(folder.Hdd() / "launch.bin"));
  EXPECT_FALSE(fs::exists(folder.Hdd() / "display.bin"));
  EXPECT_FALSE(fs::exists(folder.Hdd() / "E/results.txt"));
}

// The product's settings carry the title's own keys: a legacy profile is
// migrated and the bindings are read, as the settings report at start shows.
TEST_F(BootEndToEnd, TheSettingsReportHasTheTitlesKeys) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  fixtures::WriteHostFile((folder.Root() / "userdata/settings.toml").string(),
                          "controller_profile = \"Classic Xbox\"\n[keyboard_bindings]\njump = 17\n");
  ExpectFileRun(folder, folder.Run());
  const auto lines = e2e::LogLines(folder.Log());
  EXPECT_TRUE(e2e::HasLine(lines, "  l3_crouch = false")) << folder.Log();
  EXPECT_TRUE(e2e::HasLine(lines, "  [keyboard_bindings]")) << folder.Log();
  EXPECT_TRUE(e2e::HasLine(lines, "  jump = 17")) << folder.Log();
  EXPECT_TRUE(e2e::HasLine(lines, "  fire = -1")) << folder.Log();
  for (const std::string& line : lines) EXPECT_EQ(line.find("controller_profile"), std::string::npos) << line;
}

// The title relaunches itself through the XAPI launch hook as the console's
// XLaunchNewImage would: a launch of an executable that was not translated is
// refused with 2 (the title keeps that result as the launch data type it then
// sends), and the launch of its own image goes on to its own launch routine
// and ends in a new process, as the kernel relaunch does.
TEST_F(BootEndToEnd, RelaunchesItselfThroughXLaunchNewImage) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  fixtures::WriteHostFile((folder.Assets() / "xlaunch.flag").string(), "1");
  const e2e::RunEnd end = folder.Run();
  const std::string log = folder.Log();
  EXPECT_FALSE(end.watchdog) << log;
  EXPECT_EQ(end.exitCode, 0) << log << folder.Console();
  const auto lines = e2e::LogLines(log);
  EXPECT_TRUE(e2e::HasLine(lines, "Relaunched: default.xbe")) << log;
  size_t exits = 0;
  for (const std::string& line : lines) exits += line == "Exit (0)";
  EXPECT_EQ(exits, 1u) << log;
  EXPECT_EQ(folder.Read("userdata/hdd/E/relaunch.txt"), "launch 00000002 D:\\default.xbe\nno display\n") << log;
  EXPECT_FALSE(fs::exists(folder.Hdd() / "launch.bin"));
  EXPECT_FALSE(fs::exists(folder.Hdd() / "E/results.txt"));
}

// Without an executable of the image's name beside it the relaunch cannot
// start: the old process says so and ends with 1, not as a normal end.
TEST_F(BootEndToEnd, ARelaunchThatCannotStartEndsWithOne) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  folder.RenameExecutable("Kestrelmoor-renamed");
  fixtures::WriteHostFile((folder.Assets() / "relaunch.flag").string(), "1");
  const e2e::RunEnd end = folder.Run();
  const std::string log = folder.Log();
  EXPECT_EQ(end.exitCode, 1) << log << folder.Console();
  EXPECT_TRUE(e2e::HasLine(e2e::LogLines(log), "error: relaunch: cannot start Kestrelmoor (2)")) << log;
  EXPECT_FALSE(e2e::HasLine(e2e::LogLines(log), "Relaunched: default.xbe")) << log;
  // The launch data was saved for a new process that never came.
  EXPECT_EQ(fs::file_size(folder.Hdd() / "launch.bin"), 4096u);
}

// The files a previous run left: a short launch.bin (the rest of the page
// reads as zero) and a display snapshot, both taken over and deleted.
TEST_F(BootEndToEnd, TakesOverLaunchDataAndTheKeptDisplay) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  std::string launch(100, '\0');
  launch[0] = 3;
  std::memcpy(launch.data() + 8, "x;DEFAULT.XBE", 13);
  fixtures::WriteHostFile((folder.Hdd() / "launch.bin").string(), launch);
  const uint32_t header[7] = {0x50535044, 0x00280ABC, 0x00000E12, 0x0011F27F, 16, 0, 3};
  std::string display(reinterpret_cast<const char*>(header), sizeof header);
  const uint32_t pixels[4] = {0x11223344, 0x55667788, 0, 0};
  display.append(reinterpret_cast<const char*>(pixels), sizeof pixels);
  display += "abc";
  fixtures::WriteHostFile((folder.Hdd() / "display.bin").string(), display);
  const e2e::RunEnd end = folder.Run();
  const std::string log = folder.Log();
  EXPECT_EQ(end.exitCode, 0) << log << folder.Console();
  EXPECT_EQ(folder.Read("userdata/hdd/E/relaunch.txt"),
            "launch 00000003 x;DEFAULT.XBE\ndisplay 00280001 00000E12 0011F27F 11223344 \n")
      << log;
  EXPECT_FALSE(fs::exists(folder.Hdd() / "launch.bin"));
  EXPECT_FALSE(fs::exists(folder.Hdd() / "display.bin"));
}

// A module translated for another build of the title: boot refuses it with
// the log line, the error box is shown (and closed by the harness), exit 1.
TEST_F(BootEndToEnd, AModuleForAnotherEntryFailsTheBoot) {
  e2e::InstallFolder folder;  // its own module: the translation differs
  folder.AddGameFiles();
  folder.AddTitleLine("entry = 0x11100");
  folder.Prepare();
  const e2e::RunEnd end = folder.Run({}, true, "error: boot:");
  const std::string log = folder.Log();
  EXPECT_FALSE(end.watchdog) << log;
  EXPECT_EQ(end.exitCode, 1) << log << folder.Console();
  EXPECT_TRUE(e2e::HasLine(e2e::LogLines(log),
                           "error: boot: default.xbe entry 00011000 does not match the recompiled entry 00011100, "
                           "wrong executable"))
      << log;
  EXPECT_FALSE(fs::exists(folder.Hdd() / "E/results.txt"));
}

// With the render trace on, a warm start leaves one row per finished start-up
// phase, in start-up order: the rows the start-up benchmark reads to show
// where the time goes.
TEST_F(BootEndToEnd, StartUpMarksItsPhasesInTheRenderTrace) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  const std::string trace = (folder.Root() / "trace.csv").string();
  ::setenv("XBE_RENDER_TRACE", trace.c_str(), 1);
  const e2e::RunEnd end = folder.Run();
  ::unsetenv("XBE_RENDER_TRACE");
  ExpectFileRun(folder, end);

  std::vector<std::pair<long long, std::string>> rows;  // (ns, event)
  std::stringstream in(fixtures::ReadHostFile(trace));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "ns,event,a,b,c,d,host_thread");
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    const std::string event = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    if (event.rfind("startup ", 0) == 0 || event.rfind("preparation ", 0) == 0)
      rows.emplace_back(std::stoll(line.substr(0, comma)), event);
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.second);
  const std::vector<std::string> mainThread = {
      "startup entered main", "startup userdata",      "startup log",           "startup settings",
      "startup report",       "preparation video",     "preparation task",      "preparation video stopped",
      "startup preparation",  "startup splash and handover", "startup video", "startup vulkan driver",
      "startup window",       "startup vulkan surface", "startup imgui",        "startup gamepads",
      "startup display mode", "startup boot"};
  const std::vector<std::string> task = {"preparation game found", "preparation build key", "preparation module hash",
                                         "preparation module loaded", "preparation task"};
  for (const auto* wanted : {&mainThread, &task}) {
    size_t next = 0;
    for (const std::string& e : order)
      if (next < wanted->size() && e == (*wanted)[next]) ++next;
    EXPECT_EQ(next, wanted->size()) << "missing or out of order: " << (*wanted)[std::min(next, wanted->size() - 1)];
  }
  for (const std::string& name : mainThread) EXPECT_EQ(std::count(order.begin(), order.end(), name), 1) << name;
  EXPECT_EQ(order.size(), mainThread.size() + task.size() - 1);  // "preparation task" is in both lists
}

// Names of the threads of a running process.
std::set<std::string> ThreadNames(int pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = fixtures::ReadHostFile((task.path() / "comm").string());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// Threads (one created suspended, then resumed), semaphore and event
// ping-pong, a periodic timer with a DPC, APCs to an alertable waiter, a
// named event created twice and a thread that ends itself: the counters are
// exact, the threads carry their names while they live, and nothing hangs
// (the run's watchdog would end it).
TEST_F(BootEndToEnd, KernelSyncRunsToItsCounters) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  fixtures::WriteHostFile((folder.Assets() / "sync.flag").string(), "1");
  std::set<std::string> names;
  const e2e::RunEnd end = folder.Run({}, true, {}, [&](int pid) {
    if (!names.empty() || !fs::exists(folder.Hdd() / "E/ready.txt")) return;
    // The title waits for the go while all its threads live.
    names = ThreadNames(pid);
    fixtures::WriteHostFile((folder.Assets() / "go.flag").string(), "1");
  });
  const std::string log = folder.Log();
  EXPECT_FALSE(end.watchdog) << log;
  EXPECT_EQ(end.exitCode, 0) << log << folder.Console();
  for (const char* name : {"guest 10", "guest 14", "guest 18", "dpc"}) EXPECT_EQ(names.count(name), 1u) << name;
  EXPECT_EQ(folder.Read("userdata/hdd/E/sync.txt"),
            "sync\n"
            "suspended 00000000 \n"
            "ping 000003E8 \n"
            "apc 0000000A \n"
            "t2 00002222 \n"
            "named 00000000 40000000 \n")
      << log;
}

// An import the kernel does not implement does not stop the boot (it is only
// counted); the title's call to it traps with the export's name and the
// caller's registers, and the process ends by the trap, not as a normal end.
TEST_F(BootEndToEnd, ACallToAMissingKernelImportTraps) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  fixtures::WriteHostFile((folder.Assets() / "missing.flag").string(), "1");
  const e2e::RunEnd end = folder.Run();
  const std::string log = folder.Log();
  EXPECT_FALSE(end.watchdog) << log;
  // The trap ends the process by its signal (or, where that cannot be raised, by 128 + its number).
  EXPECT_TRUE(end.signal == SIGTRAP || end.exitCode == 128 + SIGTRAP)
      << "exit " << end.exitCode << ", signal " << end.signal << "\n" << log;
  const auto lines = e2e::LogLines(log);
  EXPECT_TRUE(e2e::HasLine(lines, "error: kernel export 7 (DbgLoadImageSymbols) is not implemented, return address 00011017"))
      << log;
  EXPECT_TRUE(e2e::HasLine(lines, "error: guest trap at 00011017: unimplemented kernel export")) << log;
  EXPECT_FALSE(e2e::HasLine(lines, "Exit (0)")) << log;
  EXPECT_FALSE(fs::exists(folder.Hdd() / "E/results.txt"));
}

// `./Kestrelmoor 2>&1 | head -3`: the terminal pipe closes after three lines
// while the game runs on. A closed stdout or stderr never ends the program:
// it runs to its normal end, and the log file holds every line.
TEST_F(BootEndToEnd, AClosedTerminalPipeNeverEndsTheGame) {
  auto owned = Folder();
  e2e::InstallFolder& folder = *owned;
  folder.AddGameFiles();
  const e2e::RunEnd end = folder.RunIntoClosedPipe(3);
  EXPECT_EQ(end.signal, 0) << "ended by " << strsignal(end.signal) << "\n" << folder.Log();
  ExpectFileRun(folder, end);
}

// What a test puts in place of a file of the program's under userdata.
enum class Thing {
  Fifo,
  Folder,        // a folder with a file in it
  LinkOut,       // a link to a file outside userdata, which must stay as it is
  DanglingLink,  // a link to a file outside userdata that must not be made
};

// Such a thing, and how it is watched: a run that waits on a FIFO never clears
// it away, so the run is ended once it has stood for `clearedWithinSeconds`.
struct InTheWay {
  const char* name;
  std::string relative;  // under the install folder
  Thing thing;
  std::string line;      // the log line that says what happened to it
  int clearedWithinSeconds;
};

// Where a link of `way` points: outside userdata, beside the install's folders.
fs::path LinkTarget(const e2e::InstallFolder& folder) { return folder.Root() / "outside" / "target"; }

// Puts the thing of `way` in its place.
void PutInTheWay(const e2e::InstallFolder& folder, const InTheWay& way) {
  const fs::path path = folder.Root() / way.relative;
  fs::create_directories(path.parent_path());
  fs::remove(path);  // the lock file a prepared module came with
  fs::create_directories(LinkTarget(folder).parent_path());
  switch (way.thing) {
    case Thing::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Thing::Folder: fixtures::WriteHostFile((path / "note.txt").string(), "kept"); break;
    case Thing::LinkOut:
      fixtures::WriteHostFile(LinkTarget(folder).string(), "outside\n");
      fs::create_symlink(LinkTarget(folder), path);
      break;
    case Thing::DanglingLink: fs::create_symlink(LinkTarget(folder), path); break;
  }
}

// After the run: the thing was replaced by a file of the program's, what was
// in a folder was kept, and nothing was written where a link pointed.
void ExpectReplaced(const e2e::InstallFolder& folder, const InTheWay& way) {
  const fs::path path = folder.Root() / way.relative;
  std::string line = way.line;
  for (size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, path.string());
  EXPECT_TRUE(e2e::HasLine(e2e::LogLines(folder.Log()), line)) << folder.Log();
  // A file of the program's stands there now, or none (the probe and the
  // launch data are removed once used).
  const fs::file_status now = fs::symlink_status(path);
  EXPECT_TRUE(!fs::exists(now) || fs::is_regular_file(now));
  if (way.thing == Thing::Folder) {
    EXPECT_EQ(folder.Read(way.relative + ".aside/note.txt"), "kept");
  }
  if (way.thing == Thing::LinkOut) {
    EXPECT_EQ(fixtures::ReadHostFile(LinkTarget(folder).string()), "outside\n");
  }
  if (way.thing == Thing::DanglingLink) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(LinkTarget(folder))));
  }
}

// Runs the folder, ending the run when a FIFO of `way` still stands after its
// time: the program waits on it. True when it had to be ended. boxAfter as
// for InstallFolder::Run.
bool RunUnlessStuck(const e2e::InstallFolder& folder, const std::vector<InTheWay>& way, e2e::RunEnd& end,
                    const std::string& boxAfter = {}) {
  const auto start = std::chrono::steady_clock::now();
  bool stuck = false;
  end = folder.Run({}, true, boxAfter, [&](int pid) {
    for (const InTheWay& w : way) {
      struct stat st {};
      const bool fifo = ::lstat((folder.Root() / w.relative).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
      if (w.thing == Thing::Fifo && fifo &&
          std::chrono::steady_clock::now() - start > std::chrono::seconds(w.clearedWithinSeconds)) {
        stuck = true;
        kill(-pid, SIGKILL);
      }
    }
  });
  return stuck;
}

// Every file the program opens under userdata is opened without waiting on
// what stands there, and never through a link: a FIFO in the place of the
// log, of the write probe or of the launch data, and a FIFO, folder or link
// in the place of the build lock (taken at every start), is cleared away with
// a line in the log, and the game runs.
TEST_F(BootEndToEnd, FifosInThePlaceOfItsFilesAreReplacedNotWaitedOn) {
  const InTheWay cases[] = {
      {"log", "userdata/logs/kestrelmoor.log", Thing::Fifo, "error: log: {} was a FIFO, not a file; it was removed",
       20},
      {"write probe", "userdata/.write_probe", Thing::Fifo,
       "error: userdata: {} was a FIFO, not a file; it was removed", 20},
      {"launch data", "userdata/hdd/launch.bin", Thing::Fifo,
       "error: userdata: {} was a FIFO, not a file; it was removed", 40},
      {"build lock, a FIFO", "userdata/guest/build.lock", Thing::Fifo,
       "error: userdata: {} was a FIFO, not a file; it was removed", 40},
      {"build lock, a folder", "userdata/guest/build.lock", Thing::Folder,
       "error: userdata: {} was a folder, not a file; it was moved to {}.aside", 40},
      {"build lock, a dangling link", "userdata/guest/build.lock", Thing::DanglingLink,
       "error: userdata: {} was a symbolic link, not a file; it was removed", 40},
  };
  for (const InTheWay& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = Folder();
    e2e::InstallFolder& folder = *owned;
    folder.AddGameFiles();
    ASSERT_NO_FATAL_FAILURE(PutInTheWay(folder, c));
    e2e::RunEnd end;
    if (RunUnlessStuck(folder, {c}, end)) {
      ADD_FAILURE() << "the program waited on the FIFO at " << c.relative;
      continue;
    }
    ExpectFileRun(folder, end);
    ExpectReplaced(folder, c);
  }
}

// A rebuild meets a FIFO or a link (to a file outside userdata, or to none) as
// the build log, or a folder (with a file in it) as the cache manifest: each
// is replaced, the folder moved aside whole, nothing is written where a link
// points, and the module is built, published and run. A failure's box is
// closed, so a start that fails ends instead of waiting for a user.
TEST_F(BootEndToEnd, ARebuildReplacesAFifoBuildLogOrAFolderManifest) {
  const InTheWay cases[] = {
      {"build log, a FIFO", "userdata/logs/guest-build.log", Thing::Fifo,
       "error: userdata: {} was a FIFO, not a file; it was removed", 60},
      {"build log, a link to a file outside", "userdata/logs/guest-build.log", Thing::LinkOut,
       "error: userdata: {} was a symbolic link, not a file; it was removed", 60},
      {"build log, a dangling link", "userdata/logs/guest-build.log", Thing::DanglingLink,
       "error: userdata: {} was a symbolic link, not a file; it was removed", 60},
      {"manifest", "userdata/guest/guest.key", Thing::Folder,
       "error: userdata: {} was a folder, not a file; it was moved to {}.aside", 60},
  };
  for (const InTheWay& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::InstallFolder folder;  // no prepared module: this start rebuilds
    folder.AddGameFiles();
    ASSERT_NO_FATAL_FAILURE(PutInTheWay(folder, c));
    folder.SetWatchdogSeconds(300);
    e2e::RunEnd end;
    if (RunUnlessStuck(folder, {c}, end, "error: guest:")) {
      ADD_FAILURE() << "the rebuild waited on the FIFO at " << c.relative << "\n" << folder.Log();
      continue;
    }
    ExpectFileRun(folder, end);
    ExpectReplaced(folder, c);
  }
}

// A logs folder the program may not write into does not stop a start that
// must build the guest module: the build goes on without the build log, the
// main log (a file there that can still be written) says why, and the game
// runs.
TEST_F(BootEndToEnd, AnUnwritableLogsFolderDoesNotStopTheBuild) {
  if (const std::string why = e2e::WhyPermissionOverridesStay(); !why.empty()) GTEST_SKIP() << why;
  e2e::InstallFolder folder;  // no prepared module: this start rebuilds
  folder.AddGameFiles();
  const fs::path logs = folder.Root() / "userdata/logs";
  fs::create_directories(logs);
  fixtures::WriteHostFile((logs / "kestrelmoor.log").string(), "");
  ASSERT_EQ(::chmod(logs.c_str(), 0555), 0);
  folder.BindFilePermissions();
  folder.SetWatchdogSeconds(300);
  const e2e::RunEnd end = folder.Run({}, true, "error: guest:");
  ::chmod(logs.c_str(), 0755);
  ExpectFileRun(folder, end);
  const std::string path = (logs / "guest-build.log").string();
  EXPECT_TRUE(e2e::HasLine(e2e::LogLines(folder.Log()),
                           "error: guest: cannot write the build log " + path +
                               " (Permission denied); building without it, the tools' messages are not kept"))
      << folder.Log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
