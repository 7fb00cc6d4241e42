// The two executables, started as a user would: the product (whose release
// digest matches no file) and the test executable (built from the same
// libraries with the synthetic test title's digest).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/kit/KitSha1.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/loading/KitRuntime.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) { return fixtures::ReadHostFile(p.string()); }

// Copies an executable into the runtime folder (a copy, not a link: the
// runtime finds its folder through /proc/self/exe) and starts it there without
// a display, so no message box can wait for a user.
int Start(const kitrt::Runtime& rt, const std::string& exe) {
  const fs::path target = rt.Root() / "Kestrelmoor";
  if (!fs::exists(target)) fs::copy_file(exe, target);
  const std::string command = "cd '" + rt.Root().string() +
                              "' && env -u DISPLAY SDL_VIDEODRIVER=dummy ./Kestrelmoor >> console.txt 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


std::vector<std::string> LogLines(const kitrt::Runtime& rt) {
  return testsupport::LogLines(Read(rt.Root() / "userdata/logs/kestrelmoor.log"));
}

bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& l : lines)
    if (next < wanted.size() && l == wanted[next]) ++next;
  return next == wanted.size();
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Without a display SDL's dummy driver has no Vulkan, so a run that prepared
// and bound the module ends at the game window: exit code 1, after the module
// was loaded, with the window failure as the last line (no crash, no other
// failure on the way).
void ExpectEndedAtTheWindow(int exitCode, const std::vector<std::string>& lines) {
  EXPECT_EQ(exitCode, 1) << Joined(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("error: sdl: window failed: ", 0), 0u) << Joined(lines);
  EXPECT_TRUE(Contains(lines, "guest: loaded ")) << Joined(lines);
  size_t errors = 0;
  for (const std::string& l : lines) errors += l.rfind("error: ", 0) == 0;
  EXPECT_EQ(errors, 1u) << Joined(lines);
}

TEST(PreparationEndToEnd, ProductRefusesTheSyntheticTitle) {
  kitrt::Runtime rt;
  EXPECT_EQ(Start(rt, KESTREL_PRODUCT_EXE), 1);
  const auto lines = LogLines(rt);
  EXPECT_TRUE(InOrder(lines, {"error: game: unsupported XBE revision in " + (rt.Root() / "assets").string(),
                              "error: guest: This disc contains an unsupported edition of Kestrelmoor."}))
      << Joined(lines) << Read(rt.Root() / "console.txt");
  EXPECT_FALSE(fs::exists(rt.GuestDir() / "guest.key"));
}

TEST(PreparationEndToEnd, TestExecutableBuildsOnceThenReuses) {
  kitrt::Runtime rt;
  const std::string exe = kitrt::KitPath("Kestrelmoor");
  const int firstExit = Start(rt, exe);
  auto lines = LogLines(rt);
  ExpectEndedAtTheWindow(firstExit, lines);
  const std::string manifest = Read(rt.GuestDir() / "guest.key");
  ASSERT_TRUE(std::regex_match(manifest, std::regex("[0-9a-f]{40}\n[0-9a-f]{40}\n")))
      << manifest << Joined(lines) << Read(rt.Root() / "console.txt");
  const std::string hash = manifest.substr(41, 40);
  const std::string module = "guest-" + hash + ".so";
  const std::string bytes = Read(rt.GuestDir() / module);
  EXPECT_EQ(kit::Sha1Hex(std::to_string(bytes.size()) + std::string(1, '\0') + bytes), hash);
  const std::string xbe = Read(rt.Root() / "assets/default.xbe");
  EXPECT_TRUE(InOrder(lines, {"guest: preparation frame presented via SDL dummy",
                              "Game: default.xbe in " + (rt.Root() / "assets").string() + ", sha1 " + kit::Sha1Hex(xbe),
                              "guest: preparing local game code", "guest: translating game code",
                              "guest: compiling 5 translation units", "guest: linking game code",
                              "guest: loaded " + (rt.GuestDir() / module).string() + " (ELF x86-64, unwind verified)",
                              "guest: published " + module}))
      << Joined(lines);

  fs::rename(rt.Root() / "userdata/logs/kestrelmoor.log", rt.Root() / "first.log");
  const int secondExit = Start(rt, exe);
  lines = LogLines(rt);
  ExpectEndedAtTheWindow(secondExit, lines);
  EXPECT_TRUE(Contains(lines, "guest: loaded " + (rt.GuestDir() / module).string())) << Joined(lines);
  EXPECT_FALSE(Contains(lines, "guest: preparing")) << Joined(lines);
  EXPECT_FALSE(Contains(lines, "preparation frame presented")) << Joined(lines);
  EXPECT_EQ(Read(rt.GuestDir() / "guest.key"), manifest);
}

TEST(PreparationEndToEnd, SideBySideInstancesBuildOnce) {
  kitrt::Runtime rt;
  fs::copy_file(kitrt::KitPath("Kestrelmoor"), rt.Root() / "Kestrelmoor");
  // Two instances share userdata/guest: the build lock lets one build while
  // the other waits, then finds the new manifest and only loads. Each writes
  // its own exit code beside it.
  const std::string command = "cd '" + rt.Root().string() +
                              "' && export SDL_VIDEODRIVER=dummy && unset DISPLAY && "
                              "((./Kestrelmoor > one.txt 2>&1; echo $? > one.code) & "
                              "(./Kestrelmoor --instance 2 > two.txt 2>&1; echo $? > two.code) & wait)";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string one = Read(rt.Root() / "userdata/logs/kestrelmoor.log");
  const std::string two = Read(rt.Root() / "userdata/logs/kestrelmoor-2.log");
  // A missing code file reads as 0, which fails the check.
  ExpectEndedAtTheWindow(std::stoi("0" + Read(rt.Root() / "one.code")), testsupport::LogLines(one));
  ExpectEndedAtTheWindow(std::stoi("0" + Read(rt.Root() / "two.code")), testsupport::LogLines(two));
  const bool oneBuilt = one.find("guest: preparing local game code") != std::string::npos;
  const bool twoBuilt = two.find("guest: preparing local game code") != std::string::npos;
  EXPECT_NE(oneBuilt, twoBuilt) << one << "----\n" << two;
  EXPECT_NE(one.find("guest: loaded "), std::string::npos) << one;
  EXPECT_NE(two.find("guest: loaded "), std::string::npos) << two;
  size_t modules = 0;
  for (const auto& e : fs::directory_iterator(rt.GuestDir())) modules += e.path().extension() == ".so";
  EXPECT_EQ(modules, 1u);
}

}  // namespace
