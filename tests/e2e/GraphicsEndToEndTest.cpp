// The test title's graphics run booted by the test executable on the test
// display (lavapipe, validation on): a full-screen triangle textured with a
// 4x4 swizzled texture of 16 colours, presented and persisted. Each drawing
// path must leave the same 16 colours in display.bin; the looping run is
// photographed from the X server and must show them in the window's
// aspect-fit rectangle; with the display settings menu opened by its key, the
// menu covers the middle of the frame while the corners still show it; hostile
// cache files leave the start and the frame as they were.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/InstallFolder.h"
#include "tests/e2e/WindowDriving.h"
#include "tests/gpu/shaders/SpirvReflect.h"

namespace {

namespace fs = std::filesystem;

// Texel (x, y) of the title's texture as 0xRRGGBB.
uint32_t Texel(int x, int y) { return uint32_t(0x20 + 0x40 * x) << 16 | uint32_t(0x20 + 0x40 * y) << 8 | uint32_t(0x08 + 0x10 * (x + 4 * y)); }

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%06X", v);
  return text;
}

// Settings for a run that never sleeps: full render size, no vsync, no cap.
// extra: more lines.
void WriteRunSettings(const e2e::InstallFolder& folder, const std::string& extra = {}) {
  fs::create_directories(folder.Root() / "userdata");
  std::ofstream(folder.Root() / "userdata/settings.toml") << "render_percent = 100\nvsync = false\nfps_cap = 0\n" << extra;
}

// Pixels of an X window's picture, read from the PPM ImageMagick writes.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  uint32_t At(int x, int y) const {
    const size_t o = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return uint32_t(uint8_t(rgb[o])) << 16 | uint32_t(uint8_t(rgb[o + 1])) << 8 | uint8_t(rgb[o + 2]);
  }
};

bool ReadPpm(const fs::path& path, Picture& p) {
  std::ifstream in(path, std::ios::binary);
  // Header fields separated by white space, with "#" comments (ImageMagick
  // writes the source's name as one).
  auto field = [&in] {
    std::string word;
    while (in >> word && word[0] == '#') in.ignore(1 << 20, '\n');
    return word;
  };
  const std::string magic = field();
  p.width = std::atoi(field().c_str());
  p.height = std::atoi(field().c_str());
  const int maxValue = std::atoi(field().c_str());
  in.get();
  if (magic != "P6" || maxValue != 255 || p.width <= 0 || p.height <= 0) return false;
  p.rgb.resize(size_t(p.width) * size_t(p.height) * 3);
  in.read(p.rgb.data(), std::streamsize(p.rgb.size()));
  return bool(in);
}

// The frame the title persists: its header, and the 16 texel colours at the
// centres of the 4x4 blocks of the 640x480 picture.
void ExpectSixteenTexelsPersisted(const e2e::InstallFolder& folder) {
  const std::string bin = folder.Read("userdata/hdd/display.bin");
  ASSERT_EQ(bin.size(), 28u + 1228800u) << folder.Log();
  EXPECT_EQ(bin.substr(0, 4), "DPSP");
  EXPECT_EQ(Le32(bin, 4), 0x000D0001u);
  EXPECT_EQ(Le32(bin, 8), 0x00011E21u);
  EXPECT_EQ(Le32(bin, 12), 0x271DF27Fu);
  EXPECT_EQ(Le32(bin, 16), 1228800u);
  EXPECT_EQ(Le32(bin, 20), 0u);
  EXPECT_EQ(Le32(bin, 24), 0u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint32_t pixel = Le32(bin, 28 + size_t(y * 120 + 60) * 2560 + size_t(x * 160 + 80) * 4) & 0xFFFFFF;
      EXPECT_EQ(Hex(pixel), Hex(Texel(x, y))) << "block " << x << "," << y;
    }
}

// An X server of the test's own for runs that are photographed or given
// keys: on the shared test display other tests' windows may cover the window
// or take the keyboard focus. The server picks a free display number itself.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    if (!name_.empty()) setenv("DISPLAY", name_.c_str(), 1);
  }
  ~PrivateDisplay() {
    setenv("DISPLAY", previous_.c_str(), 1);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_, previous_;
};

// A shell command, for the window as $w, that raises it (other tests'
// windows may share the display), runs `before`, and writes the window's
// picture to path as PPM.
std::string Photograph(const std::string& before, const fs::path& path) {
  return "xdotool windowraise $w && " + (before.empty() ? "" : before + " && ") +
         "xwd -silent -id $w | convert xwd:- " + fixtures::ShellQuoted(path.string());
}

// The loader's own report shows the layer was inserted; the program logs
// every validation error as "vk-validation: ...".
void ExpectNoValidationMessages(const e2e::InstallFolder& folder) {
  EXPECT_NE(folder.Console().find("Insert instance layer \"VK_LAYER_KHRONOS_validation\""), std::string::npos)
      << folder.Console();
  EXPECT_EQ(folder.Log().find("vk-validation: "), std::string::npos) << folder.Log();
}

// Runs the title once; it must end well, clean under validation, with its
// frame persisted. log receives the run's log.
void RunShowingTheFrame(const e2e::InstallFolder& folder, std::string& log) {
  const e2e::RunEnd end = folder.Run();
  log = folder.Log();
  EXPECT_FALSE(end.watchdog) << log;
  ASSERT_EQ(end.exitCode, 0) << log << folder.Console();
  ExpectNoValidationMessages(folder);
  ExpectSixteenTexelsPersisted(folder);
}

class GraphicsEndToEnd : public ::testing::Test {
 protected:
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
    // The child inherits the environment: the Vulkan validation layer on,
    // and the loader reporting the layers it inserts.
    setenv("XBE_VK_DEBUG", "1", 1);
    setenv("VK_LOADER_DEBUG", "layer", 1);
  }
  void TearDown() override {
    unsetenv("XBE_VK_DEBUG");
    unsetenv("VK_LOADER_DEBUG");
  }

  // Runs the looping title on a display of its own with a 4:3 picture (so the
  // fitted rectangle leaves bars on the wide screen), runs `before` once its
  // frame is persisted, then photographs the window into `p`.
  static void PhotographLoopingTitle(const std::string& before, Picture& p) {
    std::vector<Picture> pictures;
    ASSERT_NO_FATAL_FAILURE(PhotographLoopingTitle({before}, pictures));
    p = pictures[0];
  }

  // The same with several steps, each a shell command for the window as $w,
  // run before its own photograph; `after` is then called with the folder and
  // the window while the title still runs. The window is found once, by the
  // title's process id, and kept.
  static void PhotographLoopingTitle(const std::vector<std::string>& steps, std::vector<Picture>& pictures,
                                     const std::function<void(const e2e::InstallFolder&, unsigned long)>& after = {}) {
    const PrivateDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    auto folder = Folder({"graphics.flag", "loop.flag"});
    WriteRunSettings(*folder, "aspect_ratio = \"4:3\"\n");
    bool taken = false;
    const e2e::RunEnd end = folder->Run({}, true, {}, [&](int pid) {
      if (taken || !fs::exists(folder->Hdd() / "display.bin")) return;
      // The title now presents the same frame over and over.
      taken = true;
      const unsigned long window = e2e::FindWindowOf(pid, "the looping title");
      for (size_t i = 0; i < steps.size(); ++i) {
        const fs::path shot = folder->Root() / ("shot" + std::to_string(i) + ".ppm");
        e2e::RunOnWindow(window, "the looping title", Photograph(steps[i], shot));
      }
      if (after) after(*folder, window);
      kill(-pid, SIGTERM);
    });
    const std::string log = folder->Log();
    EXPECT_FALSE(end.watchdog) << log;
    ASSERT_TRUE(taken) << log << folder->Console();
    ExpectNoValidationMessages(*folder);
    pictures.resize(steps.size());
    for (size_t i = 0; i < steps.size(); ++i)
      ASSERT_TRUE(ReadPpm(folder->Root() / ("shot" + std::to_string(i) + ".ppm"), pictures[i])) << steps[i];
  }

  static std::unique_ptr<e2e::InstallFolder> Folder(const std::vector<std::string>& flags) {
    auto folder = std::make_unique<e2e::InstallFolder>();
    folder->CopyPreparedModule(*prepared_);
    WriteRunSettings(*folder);
    fs::create_directories(folder->Assets());
    for (const std::string& flag : flags) std::ofstream(folder->Assets() / flag) << "1\n";
    return folder;
  }
  static inline e2e::InstallFolder* prepared_ = nullptr;
};

TEST_F(GraphicsEndToEnd, EveryDrawingPathPersistsTheSixteenTexels) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"DrawVerticesUP", {"graphics.flag"}},
      {"DrawVertices with a vertex buffer", {"graphics.flag", "vb.flag"}},
      {"DrawIndexedVertices", {"graphics.flag", "indexed.flag"}},
      {"inline array between BeginPush and EndPush", {"graphics.flag", "push.flag"}},
      {"vertical-blank callback, then DrawVerticesUP", {"graphics.flag", "vblank.flag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = Folder(c.flags);
    std::string log;
    RunShowingTheFrame(*folder, log);
  }
}

// Cache files are not trusted: a 64 GB sparse pipeline.bin, a FIFO in its
// place, SPIR-V files that are well formed but invalid, and valid SPIR-V of
// the wrong stage each cost a log line and a cold cache, never the start or
// the frame.
TEST_F(GraphicsEndToEnd, HostileCacheFilesStillShowTheFrame) {
  auto folder = Folder({"graphics.flag"});
  // A first run fills the GPU's cache folder with the title's SPIR-V.
  ASSERT_EQ(folder->Run().exitCode, 0) << folder->Log();
  fs::path cache;
  for (const auto& entry : fs::directory_iterator(folder->Root() / "userdata/cache"))
    if (entry.is_directory()) cache = entry.path();
  ASSERT_FALSE(cache.empty()) << folder->Log();
  const fs::path pipeline = cache / "pipeline.bin";
  auto spirvFiles = [&] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cache))
      if (entry.path().extension() == ".spv") files.push_back(entry.path());
    return files;
  };
  ASSERT_FALSE(spirvFiles().empty());
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> spoil;  // returns the log lines the run must show
  } cases[] = {
      {"a 64 GB sparse pipeline.bin",
       [&] {
         std::ofstream(pipeline).close();
         fs::resize_file(pipeline, 64ull << 30);
         return std::vector<std::string>{"vulkan: " + pipeline.string() +
                                         " ignored (larger than 268435456 bytes); starting with an empty pipeline cache"};
       }},
      {"a FIFO in place of pipeline.bin",
       [&] {
         EXPECT_EQ(mkfifo(pipeline.c_str(), 0600), 0);
         return std::vector<std::string>{"vulkan: " + pipeline.string() +
                                         " ignored (not a regular file); starting with an empty pipeline cache"};
       }},
      {"SPIR-V files with an undefined id",
       [&] {
         std::vector<std::string> lines;
         for (const fs::path& file : spirvFiles()) {
           const std::string bytes = folder->Read(fs::relative(file, folder->Root()));
           std::vector<uint32_t> words(bytes.size() / 4);
           std::memcpy(words.data(), bytes.data(), words.size() * 4);
           if (!spirvtest::SpoilWithUndefinedId(words)) continue;  // a shader that stores nothing
           std::ofstream(file, std::ios::binary | std::ios::trunc)
               .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
           lines.push_back("shaderc: cache file " + file.string() + " refused (ID ");
         }
         EXPECT_FALSE(lines.empty());
         return lines;
       }},
      {"a valid vertex module copied over the pixel shaders' files",
       [&] {
         std::vector<std::string> lines;
         fs::path vertex;
         for (const fs::path& file : spirvFiles())
           if (file.stem().extension() == ".vs") vertex = file;
         EXPECT_FALSE(vertex.empty());
         for (const fs::path& file : spirvFiles()) {
           if (file.stem().extension() != ".ps") continue;
           fs::copy_file(vertex, file, fs::copy_options::overwrite_existing);
           lines.push_back("shaderc: cache file " + file.string() + " refused (a vertex shader with the entry point ");
         }
         EXPECT_FALSE(lines.empty());
         return lines;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pipeline);
    fs::remove(folder->Hdd() / "display.bin");
    const std::vector<std::string> wanted = c.spoil();
    std::string log;
    ASSERT_NO_FATAL_FAILURE(RunShowingTheFrame(*folder, log));
    for (const std::string& line : wanted) {
      size_t count = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
      EXPECT_EQ(count, 1u) << line << "\n" << log;
    }
  }
  // The refused files were compiled again and replaced by valid ones.
  const std::vector<std::string> warm = e2e::LogLines((folder->Run(), folder->Log()));
  for (const std::string& line : warm) EXPECT_EQ(line.find("refused ("), std::string::npos) << line;
}

// A folder (with a file in it) where the pipeline cache is kept does not lose
// the cache for good: the first save while the title runs moves it aside
// whole, with a line in the log, and the cache is saved in its place.
TEST_F(GraphicsEndToEnd, AFolderWhereThePipelineCacheIsKeptIsMovedAsideBySaving) {
  auto folder = Folder({"graphics.flag"});
  ASSERT_EQ(folder->Run().exitCode, 0) << folder->Log();  // makes the GPU's cache folder
  fs::path cache;
  for (const auto& entry : fs::directory_iterator(folder->Root() / "userdata/cache"))
    if (entry.is_directory()) cache = entry.path();
  ASSERT_FALSE(cache.empty()) << folder->Log();
  const fs::path pipeline = cache / "pipeline.bin";
  fs::remove_all(pipeline);
  fs::create_directories(pipeline);
  std::ofstream(pipeline / "note.txt") << "kept";
  // The looping title presents until it is asked to quit; the cache is saved
  // every few hundred presents while it runs.
  std::ofstream(folder->Assets() / "loop.flag") << "1\n";
  folder->SetWatchdogSeconds(300);
  const auto start = std::chrono::steady_clock::now();
  bool asked = false;
  const e2e::RunEnd end = folder->Run({}, true, {}, [&](int pid) {
    if (asked) return;
    const bool saved = fs::is_regular_file(fs::symlink_status(pipeline)) ||
                       folder->Log().find("the pipeline cache could not be saved") != std::string::npos;
    if (saved || std::chrono::steady_clock::now() - start > std::chrono::seconds(200)) {
      asked = true;
      kill(-pid, SIGTERM);
    }
  });
  const std::string log = folder->Log();
  EXPECT_FALSE(end.watchdog) << log;
  EXPECT_EQ(end.exitCode, 0) << log;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pipeline))) << log;
  std::error_code ec;
  EXPECT_GE(fs::file_size(pipeline, ec), 32u);  // at least the header
  EXPECT_TRUE(e2e::HasLine(e2e::LogLines(log), "error: userdata: " + pipeline.string() +
                                                   " was a folder, not a file; it was moved to " +
                                                   pipeline.string() + ".aside"))
      << log;
  EXPECT_EQ(log.find("the pipeline cache could not be saved"), std::string::npos) << log;
  EXPECT_EQ(fixtures::ReadHostFile((pipeline.string() + ".aside/note.txt")), "kept");
}

// A window and render scale far past what the device can hold (a 87381x65536
// target at 400 %) start the title as any other: the targets are made at the
// largest scale that fits, said once, and the frame is shown.
TEST_F(GraphicsEndToEnd, SettingsPastTheDevicesLimitsStillShowTheFrame) {
  auto folder = Folder({"graphics.flag"});
  fs::create_directories(folder->Root() / "userdata");
  std::ofstream(folder->Root() / "userdata/settings.toml")
      << "display_mode = \"windowed\"\nwidth = 21845\nheight = 16384\nrender_percent = 400\nvsync = false\n";
  std::string log;
  ASSERT_NO_FATAL_FAILURE(RunShowingTheFrame(*folder, log));
  const std::string line = "past the device's limit of ";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
}

// The window pixel at the centre of texel block (x, y) of the 640x480 frame
// fitted into the picture and centred.
uint32_t FittedBlock(const Picture& p, int x, int y) {
  const double scale = std::min(p.width / 640.0, p.height / 480.0);
  const double left = (p.width - 640.0 * scale) / 2, top = (p.height - 480.0 * scale) / 2;
  return p.At(int(left + (x * 160 + 80) * scale), int(top + (y * 120 + 60) * scale));
}

TEST_F(GraphicsEndToEnd, TheWindowShowsTheSixteenTexelsInTheAspectFitRectangle) {
  Picture p;
  ASSERT_NO_FATAL_FAILURE(PhotographLoopingTitle("", p));
  // The 4:3 frame is fitted into the wider window and centred.
  ASSERT_GT(p.width * 3, p.height * 4) << "the window (the test display) must be wider than 4:3";
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Hex(FittedBlock(p, x, y)), Hex(Texel(x, y))) << "block " << x << "," << y;
  // The bars beside the rectangle are black.
  const double left = (p.width - 640.0 * std::min(p.width / 640.0, p.height / 480.0)) / 2;
  for (const int x : {int(left / 2), int(p.width - left / 2)}) EXPECT_EQ(Hex(p.At(x, p.height / 2)), Hex(0)) << x;
}

TEST_F(GraphicsEndToEnd, F10OpensTheDisplayMenuOverTheFrame) {
  // A player's press: focus, the key held for a few frames, then released.
  const std::string press = "xdotool windowfocus --sync $w && xdotool keydown F10 && sleep 0.3 && xdotool keyup F10 && sleep 1";
  Picture p;
  ASSERT_NO_FATAL_FAILURE(PhotographLoopingTitle(press, p));
  for (const auto& [x, y] : {std::pair{0, 0}, {3, 0}, {0, 3}, {3, 3}})
    EXPECT_EQ(Hex(FittedBlock(p, x, y)), Hex(Texel(x, y))) << "corner block " << x << "," << y;
  // The menu sits in the middle: the middle blocks' centres are covered.
  int covered = 0;
  for (const auto& [x, y] : {std::pair{1, 1}, {2, 1}, {1, 2}, {2, 2}}) covered += FittedBlock(p, x, y) != Texel(x, y);
  EXPECT_EQ(covered, 4);
  const uint32_t middle = p.At(p.width / 2, p.height / 2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_NE(Hex(middle), Hex(Texel(x, y)));
}

// Pixels of the middle w x h of a picture in the warm red of the
// confirmation's "Reverting automatically in N seconds..." line; nothing else
// in the middle of the open menu has that colour.
int WarmTextPixelsInTheMiddle(const Picture& p, int w, int h) {
  int count = 0;
  for (int y = (p.height - h) / 2; y < (p.height + h) / 2; ++y)
    for (int x = (p.width - w) / 2; x < (p.width + w) / 2; ++x) {
      const uint32_t c = p.At(x, y);
      const int r = int(c >> 16), g = int(c >> 8 & 0xFF), b = int(c & 0xFF);
      count += r > 180 && g > 90 && g < 170 && b < 140 && r - g > 60;
    }
  return count;
}

// Pixels of the middle w x h that differ between two pictures.
int ChangedPixelsInTheMiddle(const Picture& a, const Picture& b, int w, int h) {
  int count = 0;
  for (int y = (a.height - h) / 2; y < (a.height + h) / 2; ++y)
    for (int x = (a.width - w) / 2; x < (a.width + w) / 2; ++x) count += a.At(x, y) != b.At(x, y);
  return count;
}

// A player at the keyboard of the looping title: F10 opens the display menu,
// Down three times reaches "4. Vertical Sync", Right switches it on, Down
// three times more reaches the apply row and Return applies it. The title
// reads pad 0 every frame, so the keys reach the menu: the confirmation comes
// up over the frame, and a second Return keeps the change in settings.toml.
TEST_F(GraphicsEndToEnd, ArrowsAndReturnChangeADisplaySettingAndAskToKeepIt) {
  const std::string focus = "xdotool windowfocus --sync $w";
  const std::string open = focus + " && xdotool keydown F10 && sleep 0.3 && xdotool keyup F10 && sleep 1";
  // Each key is held for half a second, as a player's press is: the menu acts
  // on a press it sees begin from one frame to the next, and on a busy
  // machine a frame can take longer than xdotool's brief tap.
  auto press = [](const std::string& key) {
    return " && xdotool keydown " + key + " && sleep 0.5 && xdotool keyup " + key + " && sleep 0.5";
  };
  std::string change = focus;
  for (const char* key : {"Down", "Down", "Down", "Right", "Down", "Down", "Down"}) change += press(key);
  const std::string apply = focus + press("Return") + " && sleep 1";
  std::string saved;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(PhotographLoopingTitle(
      {open, change, apply}, pictures, [&saved](const e2e::InstallFolder& folder, unsigned long window) {
        e2e::RunOnWindow(window, "the looping title",
                         "xdotool windowfocus --sync $w && xdotool keydown Return && sleep 0.5 && xdotool keyup Return");
        // Kept once the shell has applied the mode: the file is written then.
        for (int i = 0; i < 150 && saved.find("vsync = true") == std::string::npos; ++i) {
          usleep(100000);
          saved = folder.Read("userdata/settings.toml");
        }
      }));
  // The menu is open over the frame in every picture; the corners show it.
  for (const Picture& p : pictures)
    for (const auto& [x, y] : {std::pair{0, 0}, {3, 0}, {0, 3}, {3, 3}})
      EXPECT_EQ(Hex(FittedBlock(p, x, y)), Hex(Texel(x, y))) << "corner block " << x << "," << y;
  // Before Return no confirmation is asked; after it, the confirmation window
  // covers the middle of the menu and counts down in its warm red line.
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(WarmTextPixelsInTheMiddle(pictures[0], 480, 230), 0);
  EXPECT_EQ(WarmTextPixelsInTheMiddle(pictures[1], 480, 230), 0);
  EXPECT_GT(WarmTextPixelsInTheMiddle(pictures[2], 480, 230), 100);
  EXPECT_GT(ChangedPixelsInTheMiddle(pictures[1], pictures[2], 400, 140), 400 * 140 / 2);
  EXPECT_NE(saved.find("vsync = true"), std::string::npos) << saved;
}

}  // namespace
