#pragma once
// The shell's test program run as a user runs it: copied into a temporary
// install folder and started there as a child process of its own process
// group, with its stdout read line by line and its stderr kept in a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/NoCoreFile.h"

namespace shelltest {

namespace fs = std::filesystem;

class Shell {
 public:
  explicit Shell(const std::string& tag) : dir_(tag), root_(dir_.path()) {
    exe_ = root_ / "kestrel_shell_harness";
    fs::copy_file(KESTREL_SHELL_HARNESS, exe_);
    fs::permissions(exe_, fs::perms::owner_all, fs::perm_options::add);
  }
  // Another copy of the program in the same install folder as `first`, with
  // a terminal file of its own.
  Shell(const std::string& tag, const Shell& first)
      : dir_(tag), root_(first.dir()), exe_(first.exe_), stderrName_("stderr-" + tag + ".txt") {}
  ~Shell() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);  // with helpers it forked (SDL's message box)
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  const fs::path& dir() const { return root_; }
  fs::path userdata() const { return root_ / "userdata"; }
  std::string Terminal() const { return ReadText(root_ / stderrName_); }
  std::string Log(const std::string& name = "kestrelmoor.log") const {
    return ReadText(userdata() / "logs" / name);
  }
  void WriteSettings(const std::string& toml) {
    fs::create_directories(userdata());
    std::ofstream(userdata() / "settings.toml") << toml;
  }

  // Runs in the started child just before exec (mounts of its own); a false
  // result ends the child with code 125.
  void BeforeExec(std::function<bool()> step) { beforeExec_ = std::move(step); }

  // Starts the program; with holdUntilGo it waits before exec until Go().
  void Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             bool holdUntilGo = false) {
    int out[2], go[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    env["KESTREL_HARNESS_MARKER"] = (dir() / "exit-handlers-ran").string();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (holdUntilGo) {
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(120);
      }
      dup2(out[1], 1);
      int err = open((dir() / stderrName_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      // A process started from a test keeps the default SIGINT action, as
      // from a terminal (SDL then turns Ctrl+C into a quit request).
      signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir(dir().c_str()) != 0) _exit(121);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (beforeExec_ && !beforeExec_()) _exit(125);
      // Some runs end the program by a crash on purpose; its core file would
      // only fill the install folder.
      fixtures::NoCoreFile();
      std::vector<char*> argv{const_cast<char*>(exe_.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe_.c_str(), argv.data());
      _exit(122);
    }
    close(out[1]);
    close(go[0]);
    out_ = out[0];
    go_ = go[1];
  }
  void Go() {
    ASSERT_EQ(write(go_, "g", 1), 1);
    close(go_);
  }
  pid_t pid() const { return pid_; }
  // Whether the program ended, without collecting its status.
  bool Ended() const {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // The next stdout line starting with prefix; empty after the program ended
  // or a generous time-out.
  std::string Line(const std::string& prefix, int timeoutMs = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, size_t(n));
    }
  }
  ChildEnd Wait(int timeoutMs = 60000) {
    ChildEnd end = shelltest::WaitChild(pid_, timeoutMs);
    pid_ = -1;
    return end;
  }
  bool ExitHandlersRan() const { return fs::exists(dir() / "exit-handlers-ran"); }

 private:
  TempDir dir_;
  fs::path root_;
  fs::path exe_;
  std::string stderrName_ = "stderr.txt";
  std::function<bool()> beforeExec_;
  pid_t pid_ = -1;
  int out_ = -1, go_ = -1;
  std::string buffer_;
};

// The value of key=value in a harness report line: up to the next " word=" or
// the end of the line, so a folder with a space in its path reads whole.
inline std::string Field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(key + "=(.*?)(?= \\w+=|\\s*$)"))) return m[1];
  return {};
}

}  // namespace shelltest
