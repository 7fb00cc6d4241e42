// The suite's cases write only into temporary folders of their own. Run from
// a copy of this executable in an empty folder (which is also their working
// folder), they must leave nothing there: above all no userdata, the folder
// the program keeps beside its executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(OwnFolders, TheSuiteLeavesNothingBesideItsExecutable) {
  testsupport::TempDir dir;
  const fs::path copy = testsupport::PlaceCopy(fs::read_symlink("/proc/self/exe"), dir.path());
  const testsupport::RunResult run =
      testsupport::RunProgram(copy, {"--gtest_filter=-OwnFolders.*", "--gtest_brief=1"}, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
    if (e.path() != copy) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
