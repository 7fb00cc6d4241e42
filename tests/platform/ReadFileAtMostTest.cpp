// Bounded whole-file reads: a file over the limit is refused without being
// read, one at the limit is read whole, a missing one fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Files.h"

TEST(PlatformFiles, ReadFileAtMost) {
  auto dir = std::filesystem::temp_directory_path() / ("pf-atmost-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "f.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(100, 'a');
  struct Case {
    size_t limit;
    bool ok;
    size_t size;
  } cases[] = {{100, true, 100}, {1000, true, 100}, {99, false, 0}, {0, false, 0}};
  for (const Case& c : cases) {
    std::string out = "previous";
    EXPECT_EQ(platform::ReadFileAtMost(path, c.limit, out), c.ok) << c.limit;
    EXPECT_EQ(out.size(), c.size) << c.limit;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  std::string out = "previous";
  EXPECT_TRUE(platform::ReadFileAtMost(path, 0, out)) << "an empty file fits any limit";
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(platform::ReadFileAtMost((dir / "missing").string(), 100, out));
  EXPECT_FALSE(platform::ReadFileAtMost(dir.string(), 100, out)) << "a folder is not a file";
  std::filesystem::remove_all(dir);
}
