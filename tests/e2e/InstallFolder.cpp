#include "tests/e2e/InstallFolder.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/NoCoreFile.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/fixtures/XWindows.h"
#include "tests/fixtures/Xdvdfs.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Kit(const std::string& relative) { return std::string(KIT_DIR) + "/" + relative; }

std::vector<fixtures::DiscTree> GameTree(bool withXbe) {
  using fixtures::DiscTree;
  std::vector<DiscTree> tree = {
      DiscTree::Folder("data", {DiscTree::File("hello.txt", "hello from the test title\n"),
                                DiscTree::File("other.bin", "not text")}),
      DiscTree::File("readme.txt", "read me\n")};
  if (withXbe) tree.push_back(DiscTree::File("default.xbe", fixtures::ReadHostFile(Kit("assets/default.xbe"))));
  return tree;
}

}  // namespace

const int kPermissionOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// In the forked child: takes the power to override file permissions out of
// what the program will have. Root regains every capability of the bounding
// set (and of its inheritable set) at exec, so both lose them; for anyone
// else they are not there to lose. Dropping from the bounding set needs
// CAP_SETPCAP, which some containers do not give even to root; so the result
// says whether the powers are gone, whatever the calls returned.
bool DropPermissionOverrides() {
  for (int cap : kPermissionOverrides) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : kPermissionOverrides) data[cap / 32].inheritable &= ~(1u << (cap % 32));
  syscall(SYS_capset, &header, data);
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : kPermissionOverrides) {
    if (data[cap / 32].inheritable & (1u << (cap % 32))) return false;
    if (geteuid() == 0 && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 0) return false;
  }
  return true;
}

std::string WhyPermissionOverridesStay() {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(DropPermissionOverrides() ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "cannot start a child to drop them in";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "root here cannot drop CAP_DAC_OVERRIDE from what it starts (no CAP_SETPCAP), so folder "
         "permissions would not bind the program";
}

InstallFolder::InstallFolder() : dir_("e2e") {
  root_ = dir_.Path();
  fs::copy_file(Kit("Kestrelmoor"), root_ / "Kestrelmoor");
  fs::copy_file(Kit("libkestrel-shaderc.so"), root_ / "libkestrel-shaderc.so");  // beside it, as installed
  fs::copy(Kit("compiler"), root_ / "compiler", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(root_ / "compiler/config/game.toml");
  fs::copy_file(Kit("configs/title.toml"), root_ / "compiler/config/game.toml");
  fs::create_directories(root_ / "assets");
  fs::copy_file(Kit("assets/default.xbe"), root_ / "assets/default.xbe");
  fs::create_directories(root_ / "userdata");
}

void InstallFolder::AddGameFiles() const { fixtures::BuildFolder(Assets().string(), GameTree(false)); }

void InstallFolder::MakeDiscImage() const {
  fs::remove(Assets() / "default.xbe");
  fixtures::BuildImage((Assets() / "game.iso").string(), GameTree(true));
}

void InstallFolder::RenameExecutable(const std::string& name) {
  fs::rename(root_ / executable_, root_ / name);
  executable_ = name;
}

void InstallFolder::AddTitleLine(const std::string& line) const {
  const std::string path = (root_ / "compiler/config/game.toml").string();
  std::string text = fixtures::ReadHostFile(path);
  const size_t at = text.find("[title]\n");
  text.insert(at + 8, line + "\n");
  fixtures::WriteHostFile(path, text);
}

void InstallFolder::Prepare() const {
  const RunEnd end = Run({}, false);
  const std::vector<std::string> lines = LogLines(Log());
  std::vector<std::string> errors;
  for (const std::string& l : lines)
    if (l.rfind("error: ", 0) == 0) errors.push_back(l);
  const bool bound = std::any_of(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("guest: loaded ", 0) == 0; });
  EXPECT_FALSE(end.watchdog) << Log() << Console();
  EXPECT_EQ(end.exitCode, 1) << Log() << Console();
  EXPECT_TRUE(bound) << Log();
  EXPECT_TRUE(errors.size() == 1 && errors[0].rfind("error: sdl: video failed to start: ", 0) == 0) << Log();
}

void InstallFolder::CopyPreparedModule(const InstallFolder& from) const {
  fs::create_directories(root_ / "userdata");
  fs::copy(from.root_ / "userdata/guest", root_ / "userdata/guest", fs::copy_options::recursive);
}

void InstallFolder::SetEnvironment(const std::string& name, const char* value) {
  environment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

// In the forked child: the run's environment (SDL on X11, no display when
// asked, then the variables the test set), then the program; never returns.
void InstallFolder::ExecProgram(const std::vector<std::string>& arguments, bool display) const {
  // A run that should be bound by file permissions and is not would judge
  // the program by a run it never had; the test skips before this.
  if (bindPermissions_ && !DropPermissionOverrides()) _exit(125);
  // Some runs end by a trap on purpose; its core file would only fill the
  // install folder.
  fixtures::NoCoreFile();
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (!display) unsetenv("DISPLAY");
  for (const auto& [name, value] : environment_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  const std::string program = "./" + executable_;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

RunEnd InstallFolder::Run(const std::vector<std::string>& arguments, bool display, const std::string& boxAfter,
                          const std::function<void(int)>& whileRunning,
                          const std::function<void(int)>& afterEnd) const {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(root_.c_str()) != 0) _exit(126);
    std::FILE* console = std::freopen("console.txt", "a", stdout);
    if (!console || dup2(fileno(stdout), 2) < 0) _exit(126);
    ExecProgram(arguments, display);
  }
  return Wait(pid, boxAfter, whileRunning, afterEnd);
}

RunEnd InstallFolder::RunIntoClosedPipe(int lines, const std::vector<std::string>& arguments) const {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(root_.c_str()) != 0) _exit(126);
    if (dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(126);
    // A shell pipeline starts its commands with the default SIGPIPE action.
    signal(SIGPIPE, SIG_DFL);
    ExecProgram(arguments, true);
  }
  close(out[1]);
  // What `head -3` does: read the first lines, print them, and end.
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds_);
  while (seen < lines && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    seen += int(std::count(chunk, chunk + n, '\n'));
  }
  close(out[0]);
  return Wait(pid, {}, {});
}

RunEnd InstallFolder::Wait(int pid, const std::string& boxAfter, const std::function<void(int)>& whileRunning,
                          const std::function<void(int)>& afterEnd) const {
  RunEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds_);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      end.watchdog = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    // Each look opens an X connection, and one made while the program opens
    // its own makes that fail now and then; so only a run that expects a box
    // looks, and only once the log shows the failure that brings it up.
    if (whileRunning) whileRunning(pid);
    if (!boxAfter.empty() && Log().find(boxAfter) != std::string::npos)
      shelltest::CloseWindowsNamed("Kestrelmoor", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (afterEnd) afterEnd(pid);
  // A relaunched process outlives its parent only on failure paths; it is in
  // the same process group, so nothing of this run is left behind.
  kill(-pid, SIGKILL);
  if (!end.watchdog && WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  if (!end.watchdog && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

std::string InstallFolder::Read(const fs::path& relative) const {
  return fixtures::ReadHostFile((root_ / relative).string());
}
std::string InstallFolder::Log() const { return Read("userdata/logs/kestrelmoor.log"); }
std::string InstallFolder::Console() const { return Read("console.txt"); }

std::vector<std::string> LogLines(const std::string& log) { return testsupport::LogLines(log); }

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

}  // namespace e2e
