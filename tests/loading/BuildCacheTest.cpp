#include "app/loading/BuildCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "app/loading/BuildKey.h"
#include "kernel/GuestBridge.h"
#include "platform/FileLock.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/kit/KitSha1.h"
#include "tests/loading/KitRuntime.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) { return fixtures::ReadHostFile(p.string()); }

std::vector<std::string> Published(const fs::path& guestDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(guestDir, ec))
    if (e.path().extension() == ".so") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the task; "" on success, else the failure text.
std::string Prepare(kitrt::Runtime& rt, app::Progress& progress) {
  app::GameFiles game;
  try {
    app::PrepareGuestCacheWith(rt.Paths(), game, progress);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::vector<std::string> kBuildLines = {"4|guest: preparing local game code", "4|guest: translating game code",
                                              "4|guest: compiling 5 translation units", "4|guest: linking game code"};

TEST(BuildCache, BuildReuseRebuildAndRepublish) {
  kitrt::Runtime rt;
  rt.AppendConfig("[process]\nforeign_files = true");
  std::string module;
  {
    // First start: everything is built and published.
    testlog::Capture log;
    app::Progress progress;
    ASSERT_EQ(Prepare(rt, progress), "") << log.Dump();
    const std::string manifest = Read(rt.GuestDir() / "guest.key");
    ASSERT_TRUE(std::regex_match(manifest, std::regex("[0-9a-f]{40}\n[0-9a-f]{40}\n"))) << manifest;
    const std::string hash = manifest.substr(41, 40);
    module = "guest-" + hash + ".so";
    const std::string bytes = Read(rt.GuestDir() / module);
    EXPECT_EQ(kit::Sha1Hex(std::to_string(bytes.size()) + std::string(1, '\0') + bytes), hash);
    std::vector<std::string> lines = kBuildLines;
    lines.push_back("4|guest: loaded " + (rt.GuestDir() / module).string() + " (ELF x86-64, unwind verified)");
    lines.push_back("4|guest: published " + module);
    EXPECT_TRUE(log.InOrder(lines)) << log.Dump();
    EXPECT_EQ(progress.stage.load(), app::Linking);
    EXPECT_EQ(progress.done.load(), 5u);
    EXPECT_EQ(progress.total.load(), 5u);
    EXPECT_FALSE(fs::exists(rt.GuestDir() / "build"));
    EXPECT_TRUE(fs::exists(rt.GuestDir() / "build.lock"));
    EXPECT_EQ(Published(rt.GuestDir()), std::vector<std::string>{module});
    EXPECT_EQ(guest::KeptBinding().entry, 0x11000u);
  }
  {
    // Second start: nothing is built; the stage never leaves Checking.
    fixtures::WriteHostFile(rt.BuildLog().string(), "kept\n");
    testlog::Capture log;
    app::Progress progress;
    ASSERT_EQ(Prepare(rt, progress), "");
    EXPECT_FALSE(log.HasSubstring("guest: preparing")) << log.Dump();
    EXPECT_TRUE(log.Has("4|guest: loaded " + (rt.GuestDir() / module).string() + " (ELF x86-64, unwind verified)"));
    EXPECT_EQ(progress.stage.load(), app::Checking);
    EXPECT_EQ(Read(rt.BuildLog()), "kept\n");
  }
  {
    // Editing the translator's configuration changes the key: a rebuild, which
    // here yields the same module, so the published file is kept.
    rt.AppendConfig("# edited");
    const auto before = fs::last_write_time(rt.GuestDir() / module);
    testlog::Capture log;
    app::Progress progress;
    ASSERT_EQ(Prepare(rt, progress), "");
    EXPECT_TRUE(log.InOrder(kBuildLines)) << log.Dump();
    EXPECT_EQ(fs::last_write_time(rt.GuestDir() / module), before);
    EXPECT_EQ(Published(rt.GuestDir()), std::vector<std::string>{module});
  }
  {
    // An altered published module is not trusted: rebuilt and published again.
    std::ofstream(rt.GuestDir() / module, std::ios::app) << "tampered";
    testlog::Capture log;
    app::Progress progress;
    ASSERT_EQ(Prepare(rt, progress), "");
    EXPECT_TRUE(log.Has("4|guest: published " + module)) << log.Dump();
    EXPECT_EQ(app::ModuleHash(rt.GuestDir() / module), module.substr(6, 40));
  }
  {
    // A changed title makes a different module; the older one stays on disk.
    rt.SetConfigLine("  \"add eax 0x10\",", "  \"add eax 0x20\",");
    app::Progress progress;
    ASSERT_EQ(Prepare(rt, progress), "");
    const std::vector<std::string> published = Published(rt.GuestDir());
    EXPECT_EQ(published.size(), 2u);
    EXPECT_NE(std::find(published.begin(), published.end(), module), published.end());
  }
}

TEST(BuildCache, FailedBuildLeavesTheOldCache) {
  kitrt::Runtime rt;
  fs::create_directories(rt.GuestDir());
  const std::string oldManifest = std::string(40, 'a') + "\n" + std::string(40, 'b') + "\n";
  fixtures::WriteHostFile((rt.GuestDir() / "guest.key").string(), oldManifest);
  fixtures::WriteHostFile((rt.GuestDir() / ("guest-" + std::string(40, 'b') + ".so")).string(), "old");
  rt.AppendConfig("[process]\nexit_code = 4\nstdout = \"translator says no\"");
  testlog::Capture log;
  app::Progress progress;
  EXPECT_EQ(Prepare(rt, progress), "XBE translation failed");
  EXPECT_EQ(Read(rt.GuestDir() / "guest.key"), oldManifest);
  EXPECT_EQ(Read(rt.GuestDir() / ("guest-" + std::string(40, 'b') + ".so")), "old");
  EXPECT_FALSE(fs::exists(rt.GuestDir() / "build"));
  EXPECT_EQ(Read(rt.BuildLog()), "translator says no");  // emptied at the start of the rebuild
}

TEST(BuildCache, FailureTextsAfterTheBuild) {
  struct Case {
    const char* name;
    const char* config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"manifest cannot be written", "",
       "Could not write the guest cache manifest."},
      {"trial binding refused", "entry_eq_high", "Could not load the prepared game code."},
      {"kept binding refused", "once_per_process", "Could not load the published game code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kitrt::Runtime rt;
    rt.SetConfigLine("partitions =", "partitions = 1");
    if (*c.config) rt.SetConfigLine("bind =", std::string("bind = \"") + c.config + "\"");
    else rt.AppendConfig("[process]\nmake_directory = \"guest.key\"");
    ::unsetenv("KIT_GUEST_BOUND_BEFORE");
    testlog::Capture log;
    app::Progress progress;
    EXPECT_EQ(Prepare(rt, progress), c.error) << log.Dump();
    EXPECT_FALSE(fs::exists(rt.GuestDir() / "build"));
    EXPECT_FALSE(fs::exists(rt.GuestDir() / "guest.key"));
    // Only a module that passed its trial is published.
    EXPECT_EQ(Published(rt.GuestDir()).size(), c.error == "Could not load the published game code." ? 1u : 0u);
  }
}

TEST(BuildCache, FailureTextsBeforeTheBuild) {
  {
    kitrt::Runtime rt;
    fs::remove(rt.Root() / "assets/default.xbe");
    app::Progress progress;
    EXPECT_EQ(Prepare(rt, progress),
              "Place your original Xbox game ISO in the assets folder. The folder is: " + (rt.Root() / "assets").string());
  }
  {
    kitrt::Runtime rt;
    rt.Paths().supportedSha1 = std::string(40, '0');  // the product's digest
    app::Progress progress;
    EXPECT_EQ(Prepare(rt, progress), "This disc contains an unsupported edition of Kestrelmoor.");
  }
  {
    kitrt::Runtime rt;
    app::Progress progress;
    progress.cancel = true;
    EXPECT_EQ(Prepare(rt, progress), "Preparation cancelled.");
  }
  {
    // A folder in the lock's place that cannot be moved aside (every aside
    // name is taken) is never used as a lock: the log says what stands there
    // and what to do.
    kitrt::Runtime rt;
    const fs::path lock = rt.GuestDir() / "build.lock";
    fixtures::WriteHostFile((lock / "note.txt").string(), "kept");
    for (int n = 1; n <= 9; ++n)
      fs::create_directories(lock.string() + (n == 1 ? ".aside" : ".aside-" + std::to_string(n)));
    app::Progress progress;
    testlog::Capture log;
    EXPECT_EQ(Prepare(rt, progress), "cannot open guest build lock");
    EXPECT_TRUE(log.Has("3|guest: cannot open the build lock " + lock.string() +
                        ": a folder stands there (Is a directory); remove it and start again"))
        << log.Dump();
    EXPECT_EQ(Read(lock / "note.txt"), "kept");
  }
  {
    kitrt::Runtime rt;
    rt.Paths().executable.clear();
    app::Progress progress;
    EXPECT_EQ(Prepare(rt, progress), "Could not locate the runtime executable.");
  }
  {
    kitrt::Runtime rt;
    fs::remove(rt.Paths().executable);
    app::Progress progress;
    EXPECT_EQ(Prepare(rt, progress), "Could not read " + rt.Paths().executable.string());
  }
}

// The build key covers every file of the compiler folder, so even a prepared
// module cannot be trusted without it: the text names what is missing and
// what to do, for a first start and for one with a module already prepared.
TEST(BuildCache, MissingCompilerFolderSaysWhatIsMissingAndWhatToDo) {
  kitrt::Runtime rt;
  const fs::path compiler = rt.Paths().exeDirectory / "compiler";
  const fs::path kept = rt.Root() / "compiler-away";
  const std::string expected =
      "The compiler folder is missing. It comes with the program and is needed at every start to check the prepared "
      "game code: copy it back beside the program, or install the program again. Missing folder: " +
      compiler.string();
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "with a prepared module" : "first start");
    if (prepared) {
      app::Progress progress;
      ASSERT_EQ(Prepare(rt, progress), "");
    }
    fs::rename(compiler, kept);
    app::Progress progress;
    EXPECT_EQ(Prepare(rt, progress), expected);
    fs::rename(kept, compiler);
  }
}

// Whatever stands in the build lock's place but a regular file is replaced,
// with a log line, as the other files the program owns are: the lock is then
// taken (here the task fails on the next step, after the lock). A link's
// target, outside userdata, is neither changed nor created.
TEST(BuildCache, TheLockFileReplacesWhatStandsInItsPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& outside)> make;
    const char* kind;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"socket", [](const fs::path& p, const fs::path&) { ASSERT_TRUE(fixtures::MakeUnixSocketAt(p.string())); },
       "a socket"},
      {"folder", [](const fs::path& p, const fs::path&) { fixtures::WriteHostFile((p / "note.txt").string(), "kept"); },
       "a folder"},
      {"link to a file elsewhere",
       [](const fs::path& p, const fs::path& outside) {
         fixtures::WriteHostFile(outside.string(), "outside");
         fs::create_symlink(outside, p);
       },
       "a symbolic link"},
      {"dangling link", [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside, p); },
       "a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kitrt::Runtime rt;
    fs::create_directories(rt.GuestDir());
    const fs::path lock = rt.GuestDir() / "build.lock";
    const fs::path outside = rt.Root() / "outside.lock";
    c.make(lock, outside);
    rt.Paths().executable.clear();  // the step after the lock fails
    app::Progress progress;
    testlog::Capture log;
    EXPECT_EQ(Prepare(rt, progress), "Could not locate the runtime executable.") << log.Dump();
    const std::string said = "3|userdata: " + lock.string() + " was " + c.kind + ", not a file; it was ";
    EXPECT_TRUE(log.HasSubstring(said)) << log.Dump();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    if (std::string(c.name) == "link to a file elsewhere") {
      EXPECT_EQ(Read(outside), "outside");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
    if (std::string(c.name) == "folder") {
      EXPECT_EQ(Read(rt.GuestDir() / "build.lock.aside/note.txt"), "kept");
    }
  }
}

TEST(BuildCache, WaitsForTheLockAndHonoursCancel) {
  kitrt::Runtime rt;
  fs::create_directories(rt.GuestDir());
  const int holder = platform::OpenLockFile((rt.GuestDir() / "build.lock").string());
  ASSERT_EQ(platform::TryLockFile(holder), platform::LockResult::Locked);
  app::Progress progress;
  std::string result = "running";
  std::atomic<bool> finished{false};
  std::thread task([&] {
    result = Prepare(rt, progress);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(finished.load());  // still waiting for the other holder
  EXPECT_EQ(progress.stage.load(), app::Checking);
  progress.cancel = true;
  task.join();
  EXPECT_EQ(result, "Preparation cancelled.");
  platform::CloseLockFile(holder);
}

TEST(BuildCache, CancelDuringCompileKillsTheCompilers) {
  kitrt::Runtime rt;
  const fs::path pids = rt.Root() / "pids";
  fs::create_directories(pids);
  rt.FakeTool("clang", "pid_dir=" + pids.string() + "\ngrandchild_sleep_ms=60000\nsleep_ms=60000\n");
  rt.Paths().hardwareThreads = 2;
  app::Progress progress;
  std::string result = "running";
  std::thread task([&] { result = Prepare(rt, progress); });
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    size_t files = 0;
    for (auto it = fs::directory_iterator(pids, ec); !ec && it != fs::directory_iterator(); ++it) ++files;
    if (files >= 4) break;  // two compilers and their two grandchildren
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(progress.stage.load(), app::Compiling);
  std::vector<pid_t> all;
  for (const auto& e : fs::directory_iterator(pids)) all.push_back(std::atoi(e.path().stem().c_str()));
  ASSERT_EQ(all.size(), 4u);
  const auto cancelAt = std::chrono::steady_clock::now();
  progress.cancel = true;
  task.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelAt);
  // The tools are polled every 25 ms. The bound holds on a machine whose
  // every core is busy and still catches a cancel that waits for the tools'
  // 60 s runs.
  EXPECT_LT(took.count(), 20000);
  EXPECT_EQ(result, "guest compilation failed");
  auto running = [](pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    return stat.rfind(')') != std::string::npos && stat[stat.rfind(')') + 2] != 'Z';
  };
  for (pid_t pid : all) {
    for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(running(pid)) << pid;
  }
  EXPECT_TRUE(Published(rt.GuestDir()).empty());
  EXPECT_FALSE(fs::exists(rt.GuestDir() / "build"));
  EXPECT_FALSE(fs::exists(rt.GuestDir() / "guest.key"));
}

}  // namespace
