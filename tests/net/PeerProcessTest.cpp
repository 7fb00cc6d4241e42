// Real processes on real sockets: two peer drivers as instances 2 and 3 on
// loopback, and the LAN group in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "tests/fixtures/TempDir.h"

namespace {

struct Running {
  int pid = -1;
  std::string output;
};

Running Start(const fixtures::TempDir& dir, const std::string& role, uint16_t port) {
  Running r;
  r.output = dir / ("peer-" + role + ".txt");
  const int fd = open(r.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  platform::ChildSpec spec;
  spec.program = XNET_PEER_EXE;
  spec.arguments = {spec.program, "--role", role, "--port", std::to_string(port)};
  spec.workingDirectory = dir.Path();
  spec.outputFd = fd;
  platform::SpawnStage stage;
  int error = 0;
  r.pid = platform::SpawnChild(spec, stage, error);
  close(fd);
  return r;
}

int Finish(const Running& r, int timeoutMs) {
  int code = -1;
  if (r.pid <= 0) return code;
  if (!platform::WaitChild(r.pid, timeoutMs, code)) {
    platform::KillChildGroup(r.pid);
    return -2;
  }
  return code;
}

// A high port per run, so parallel runs of the suite do not meet.
uint16_t RandomPort() {
  std::random_device rd;
  return uint16_t(20000 + (rd() % 20000) * 3 % 30000);
}

TEST(PeerProcesses, TwoInstancesFindAndTalkToEachOtherOnLoopback) {
  fixtures::TempDir dir("xnet-peers");
  const uint16_t port = RandomPort();
  const auto started = std::chrono::steady_clock::now();
  const Running b = Start(dir, "b", port);
  const Running a = Start(dir, "a", port);
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  // Seconds normally; the bound holds on a machine whose every core is busy.
  const int codeA = Finish(a, 60000), codeB = Finish(b, 60000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::string outA = fixtures::ReadHostFile(a.output), outB = fixtures::ReadHostFile(b.output);
  EXPECT_EQ(codeA, 0) << outA;
  EXPECT_EQ(codeB, 0) << outB;
  EXPECT_EQ(outA.find("FAIL"), std::string::npos) << outA;
  EXPECT_EQ(outB.find("FAIL"), std::string::npos) << outB;
  EXPECT_NE(outB.find("ok send after the peer closed fails without SIGPIPE"), std::string::npos) << outB;
  EXPECT_NE(outB.find("ok completion woken by the send"), std::string::npos) << outB;
  EXPECT_LT(took.count(), 60000);
}

TEST(PeerProcesses, LanGroupInANetworkNamespace) {
  fixtures::TempDir dir("xnet-lan");
  const Running lan = Start(dir, "lan", RandomPort());
  ASSERT_GT(lan.pid, 0);
  const int code = Finish(lan, 60000);
  const std::string out = fixtures::ReadHostFile(lan.output);
  if (code == 77) GTEST_SKIP() << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

}  // namespace
