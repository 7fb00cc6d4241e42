// A child a test ends by a signal on purpose leaves no core file, even when
// the run has core dumps on: fixtures::NoCoreFile, and RunInChild, which
// calls it in every child it forks.
#include "tests/fixtures/NoCoreFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using shelltest::ChildEnd;
using shelltest::ReadText;
using shelltest::TempDir;

// While alive, this process's core limit is as high as its hard limit goes,
// as under `ulimit -c unlimited`; its children start with that limit.
class CoreLimitRaised {
 public:
  CoreLimitRaised() {
    ::getrlimit(RLIMIT_CORE, &saved_);
    const rlimit raised{saved_.rlim_max, saved_.rlim_max};
    ::setrlimit(RLIMIT_CORE, &raised);
  }
  ~CoreLimitRaised() { ::setrlimit(RLIMIT_CORE, &saved_); }
  CoreLimitRaised(const CoreLimitRaised&) = delete;
  CoreLimitRaised& operator=(const CoreLimitRaised&) = delete;

 private:
  rlimit saved_{};
};

// How the child reaches its end by the signal.
enum class Via {
  Plain,       // a fork that dies, without the helper: what a core file looks like here
  Helper,      // a fork that calls the helper, then dies
  Exec,        // the helper, then a shell that raises its own limit as far as it may and dies
  RunInChild,  // the shared child runner
};

[[noreturn]] void Die(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  _exit(3);
}

// Ends a child by signal in folder, its working folder.
ChildEnd EndByTheSignal(Via via, int signal, const fs::path& folder) {
  const auto body = [&] {
    if (::chdir(folder.c_str()) != 0) _exit(120);
    if (via == Via::Helper || via == Via::Exec) fixtures::NoCoreFile();
    if (via == Via::Exec) {
      const std::string script = "ulimit -c unlimited 2>/dev/null; kill -" + std::to_string(signal) + " $$";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    Die(signal);
  };
  if (via == Via::RunInChild) return shelltest::RunInChild(body);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) body();
  return shelltest::WaitChild(pid, 30000);
}

std::string Contents(const fs::path& folder) {
  std::string names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names += " " + entry.path().filename().string();
  return names;
}

TEST(NoCoreFile, AChildEndedBySignalLeavesNoCoreFileWithCoreDumpsOn) {
  const CoreLimitRaised raised;
  rlimit limit{};
  ::getrlimit(RLIMIT_CORE, &limit);
  // Without the helper a crashed child leaves its core file where it ran; a
  // machine that keeps core files elsewhere (a core pattern that is a path or
  // a program) or not at all (a hard limit of 0) cannot show the difference.
  {
    TempDir plain("no-core-plain");
    const ChildEnd end = EndByTheSignal(Via::Plain, SIGABRT, plain.path());
    ASSERT_EQ(end.signal, SIGABRT);
    if (Contents(plain.path()).empty())
      GTEST_SKIP() << "a crashed process leaves no core file in its working folder here (core limit "
                   << (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur))
                   << ", core pattern \"" << ReadText("/proc/sys/kernel/core_pattern") << "\")";
  }
  struct Case {
    const char* name;
    Via via;
    int signal;
  };
  const Case cases[] = {
      {"abort", Via::Helper, SIGABRT},
      {"segmentation fault", Via::Helper, SIGSEGV},
      {"guest trap", Via::Helper, SIGTRAP},
      {"illegal instruction", Via::Helper, SIGILL},
      {"a program run after it", Via::Exec, SIGABRT},
      {"the shared child runner", Via::RunInChild, SIGSEGV},
  };
  for (const Case& c : cases) {
    TempDir folder("no-core");
    const ChildEnd end = EndByTheSignal(c.via, c.signal, folder.path());
    EXPECT_EQ(end.signal, c.signal) << c.name;
    EXPECT_EQ(Contents(folder.path()), "") << c.name << ": the child left files where it ran";
  }
}

}  // namespace
