#include "app/Splash.h"

#include <SDL.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stb_image_write.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/Window.h"
#include "app/services/Log.h"
#include "tests/fixtures/ChildProcess.h"

// stb_image_write's deflate, which its PNG writer uses; declared here since
// its header keeps it to the implementation.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

namespace {

using shelltest::TempDir;

// A small PNG file of a huge picture: side x side pixels of 1-bit grey, all
// black, so its rows compress to almost nothing while decoding it to 32-bit
// pixels takes side * side * 4 bytes.
void WriteHugeBlackPng(const std::filesystem::path& path, uint32_t side) {
  const size_t row = 1 + side / 8;  // filter byte, then the bits
  std::vector<unsigned char> raw(row * side, 0);
  int packedSize = 0;
  unsigned char* packed = stbi_zlib_compress(raw.data(), int(raw.size()), &packedSize, 5);
  ASSERT_NE(packed, nullptr);
  std::string file = "\x89PNG\r\n\x1a\n";
  auto put32 = [&file](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) file += char((v >> shift) & 0xFF);
  };
  // The decoder does not check chunk checksums; they are left zero.
  auto chunk = [&](const char* type, const std::string& data) {
    put32(uint32_t(data.size()));
    file += type;
    file += data;
    put32(0);
  };
  std::string header;
  for (uint32_t v : {side, side})
    for (int shift = 24; shift >= 0; shift -= 8) header += char((v >> shift) & 0xFF);
  header += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, grey, deflate, no filter, no interlace
  chunk("IHDR", header);
  chunk("IDAT", std::string(reinterpret_cast<char*>(packed), size_t(packedSize)));
  chunk("IEND", "");
  std::free(packed);
  std::ofstream(path, std::ios::binary) << file;
}

void WritePicture(const std::filesystem::path& path, int w, int h, bool png) {
  std::vector<unsigned char> rgba(size_t(w * h * 4));
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = 100;
    rgba[i + 2] = 50;
    rgba[i + 3] = (i / 4) % 2 ? 255 : 128;
  }
  if (png) ASSERT_NE(stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4), 0);
  else ASSERT_NE(stbi_write_bmp(path.c_str(), w, h, 4, rgba.data()), 0);
}

TEST(SplashImage, DecodesToPremultipliedBgra) {
  TempDir dir("splash");
  WritePicture(dir.path() / "p.png", 3, 2, true);
  app::SplashImage image;
  uint32_t code = 0;
  ASSERT_TRUE(app::DecodeSplashImage((dir.path() / "p.png").string(), image, code));
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  ASSERT_EQ(image.bgra.size(), 24u);
  // Pixel 0 has alpha 128: colour scaled by 128/255, in B, G, R, A order.
  EXPECT_EQ(image.bgra[0], 25);
  EXPECT_EQ(image.bgra[1], 50);
  EXPECT_EQ(image.bgra[2], 100);
  EXPECT_EQ(image.bgra[3], 128);
  // Pixel 1 is opaque.
  EXPECT_EQ(image.bgra[4], 50);
  EXPECT_EQ(image.bgra[6], 200);

  std::ofstream(dir.path() / "bad.bmp") << "BM not really";
  EXPECT_FALSE(app::DecodeSplashImage((dir.path() / "bad.bmp").string(), image, code));
  EXPECT_FALSE(app::DecodeSplashImage((dir.path() / "missing.png").string(), image, code));
}

// The picture is read as a regular file of at most 64 MiB: a pipe in its place
// cannot block the start and a huge file is refused before any of it is read
// (in a child with a bounded address space, which a whole read would exceed).
TEST(SplashImage, PipesFoldersAndHugeFilesAreRefusedUnread) {
  TempDir dir("splash");
  const std::filesystem::path pipe = dir.path() / "pipe.bmp", folder = dir.path() / "folder.png",
                              huge = dir.path() / "huge.bmp", justOver = dir.path() / "over.png";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  WritePicture(huge, 4, 4, false);
  std::filesystem::resize_file(huge, (uint64_t(2) << 30) + 54);  // above 2 GiB
  WritePicture(justOver, 4, 4, true);
  std::filesystem::resize_file(justOver, (uint64_t(64) << 20) + 1);
  struct Case {
    std::filesystem::path file;
    uint32_t code;
    std::string message;
  };
  const Case cases[] = {
      {pipe, uint32_t(EINVAL), "splash: " + pipe.string() + " is not a regular file"},
      {folder, uint32_t(EINVAL), "splash: " + folder.string() + " is not a regular file"},
      {huge, uint32_t(EFBIG), "splash: " + huge.string() + " is larger than 67108864 bytes"},
      {justOver, uint32_t(EFBIG), "splash: " + justOver.string() + " is larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::filesystem::path report = dir.path() / "report.txt";
    const shelltest::ChildEnd end = shelltest::RunInChild([&] {
      const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
      setrlimit(RLIMIT_AS, &memory);
      std::string lines;
      app::SetLogCapture([&](int level, const std::string& m) {
        if (level == 3) lines += m + "\n";
      });
      app::SplashImage image;
      uint32_t code = 0;
      const bool decoded = app::DecodeSplashImage(c.file.string(), image, code);
      app::SetLogCapture(nullptr);
      std::ofstream(report) << (decoded ? "decoded" : "refused") << " " << code << "\n" << lines;
    });
    ASSERT_FALSE(end.timedOut) << "reading the picture blocked";
    EXPECT_TRUE(end.exited) << "signal " << end.signal;
    std::ifstream in(report);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "refused " + std::to_string(c.code) + "\n" + c.message + "\n");
  }
}

class SplashWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (Xvfb)";
  }
  void TearDown() override {
    app::CloseSplash();
    if (game_) SDL_DestroyWindow(game_);
    app::SetMainWindow(nullptr);
    SDL_Quit();
  }
  SDL_Window* game_ = nullptr;
};

TEST_F(SplashWindow, ChoosesTheFileByExtensionOrder) {
  struct Row {
    bool bmp, corruptBmp, png;
    bool shown;
    int w, h;
  };
  const Row rows[] = {
      {true, false, true, true, 64, 48},    // .bmp wins over .png
      {false, true, true, false, 0, 0},     // a corrupt .bmp means no splash
      {false, false, true, true, 32, 16},   // .png alone
      {false, false, false, false, 0, 0},   // nothing
  };
  for (const Row& r : rows) {
    TempDir dir("splash");
    SCOPED_TRACE(r.w);
    if (r.bmp) WritePicture(dir.path() / "splash.bmp", 64, 48, false);
    if (r.corruptBmp) std::ofstream(dir.path() / "splash.bmp") << "garbage";
    if (r.png) WritePicture(dir.path() / "splash.png", 32, 16, true);
    ASSERT_EQ(app::ShowSplashFrom(dir.path().string(), "splash", "Splash \xE2\x80\x93 test"), r.shown);
    if (!r.shown) {
      EXPECT_EQ(app::SplashWindowId(), 0u);
      continue;
    }
    SDL_Window* splash = SDL_GetWindowFromID(app::SplashWindowId());
    ASSERT_NE(splash, nullptr);
    int w = 0, h = 0, x = 0, y = 0;
    SDL_GetWindowSize(splash, &w, &h);
    SDL_GetWindowPosition(splash, &x, &y);
    SDL_Rect screen{};
    SDL_GetDisplayBounds(0, &screen);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
    EXPECT_EQ(x, (screen.w - r.w) / 2);
    EXPECT_EQ(y, (screen.h - r.h) / 2);
    EXPECT_NE(SDL_GetWindowFlags(splash) & SDL_WINDOW_BORDERLESS, 0u);
    EXPECT_STREQ(SDL_GetWindowTitle(splash), "Splash \xE2\x80\x93 test");
    app::CloseSplash();
    EXPECT_EQ(app::SplashWindowId(), 0u);
  }
}

TEST_F(SplashWindow, LargerThanTheScreenStartsAboveAndLeftOfIt) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
  SDL_Rect screen{};
  SDL_GetDisplayBounds(0, &screen);
  SDL_Quit();
  TempDir dir("splash");
  const int w = screen.w + 101, h = screen.h + 51;
  WritePicture(dir.path() / "splash.png", w, h, true);
  ASSERT_TRUE(app::ShowSplashFrom(dir.path().string(), "splash", "big"));
  SDL_Window* splash = SDL_GetWindowFromID(app::SplashWindowId());
  ASSERT_NE(splash, nullptr);
  int x = 0, y = 0;
  SDL_GetWindowPosition(splash, &x, &y);
  EXPECT_EQ(x, (screen.w - w) / 2);
  EXPECT_EQ(y, (screen.h - h) / 2);
  EXPECT_LT(x, 0);
}

// A small file can hold a picture far larger than any screen: its size is
// read from its header and such a picture refused with a line that says so,
// before anything is decoded (in a child whose address space a decode of it
// would exceed, so the old decode shows as a failure, not as a long wait).
TEST_F(SplashWindow, APictureFarLargerThanTheScreenIsRefusedBeforeDecoding) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
  SDL_Rect screen{};
  SDL_GetDisplayBounds(0, &screen);
  SDL_Quit();
  TempDir dir("splash");
  const std::filesystem::path picture = dir.path() / "splash.png";
  WriteHugeBlackPng(picture, 16384);
  ASSERT_LT(std::filesystem::file_size(picture), size_t(1) << 20);
  const std::filesystem::path report = dir.path() / "report.txt";
  const shelltest::ChildEnd end = shelltest::RunInChild(
      [&] {
        const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
        setrlimit(RLIMIT_AS, &memory);
        std::string lines;
        app::SetLogCapture([&](int level, const std::string& m) {
          if (level == 3) lines += m + "\n";
        });
        const bool shown = app::ShowSplashFrom(dir.path().string(), "splash", "huge");
        app::SetLogCapture(nullptr);
        std::ofstream(report) << (shown ? "shown" : "none") << "\n" << lines;
      },
      20000);
  ASSERT_FALSE(end.timedOut) << "the picture was decoded";
  EXPECT_TRUE(end.exited) << "signal " << end.signal;
  EXPECT_EQ(shelltest::ReadText(report), "none\nsplash: " + picture.string() +
                                             " is 16384x16384, larger than the screen can show (at most " +
                                             std::to_string(2 * screen.w) + "x" + std::to_string(2 * screen.h) +
                                             "); no splash\n");
}

TEST_F(SplashWindow, FirstSwapRevealsTheGameWindowAfterOneSecond) {
  TempDir dir("splash");
  WritePicture(dir.path() / "splash.png", 40, 30, true);
  ASSERT_TRUE(app::ShowSplashFrom(dir.path().string(), "splash", "splash"));
  const auto shownAt = std::chrono::steady_clock::now();
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
  ASSERT_TRUE(app::RegisterWindowEvents());
  game_ = SDL_CreateWindow("game", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 320, 200,
                           SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  ASSERT_NE(game_, nullptr);
  app::SetMainWindow(game_);
  const uint32_t splashId = app::SplashWindowId();

  // The presenting thread's first swap, 200 ms after the splash appeared.
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point revealedAt;
  std::thread presenter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app::WaitSplashMinimum();
    revealedAt = std::chrono::steady_clock::now();
    app::WaitSplashMinimum();  // later swaps do nothing
    done = true;
  });
  bool sawHiddenWhileSplash = false;
  while (!done) {
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 16)) {
      app::HandleSplashEvent(event);
      app::HandleWindowRequest(event);
    }
    if (!done && app::SplashWindowId() != 0)
      sawHiddenWhileSplash |= (SDL_GetWindowFlags(game_) & SDL_WINDOW_HIDDEN) != 0;
  }
  presenter.join();
  EXPECT_TRUE(sawHiddenWhileSplash);
  EXPECT_GE(revealedAt - shownAt, std::chrono::milliseconds(1000));
  EXPECT_EQ(app::SplashWindowId(), 0u);
  EXPECT_EQ(SDL_GetWindowFromID(splashId), nullptr);
  EXPECT_EQ(SDL_GetWindowFlags(game_) & SDL_WINDOW_HIDDEN, 0u);
}

}  // namespace
