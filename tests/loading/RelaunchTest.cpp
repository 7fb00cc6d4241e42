// Relaunch pieces without a second process: image lookup, the new process's
// arguments, the first thread's sizes, the gated start, and the launch data
// and display snapshot files as boot takes them over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/loading/Boot.h"
#include "app/loading/LaunchData.h"
#include "app/loading/Relaunch.h"
#include "app/loading/Xbe.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "platform/GatedProcess.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The name is matched without regard to case and has to end the path. It may stand alone or follow
// a backslash or semicolon, so "x;default.xbe" is found, while "xdefault.xbe" and a trailing
// backslash give null.
TEST(Relaunch, TranslatedImagesByLaunchPath) {
  const struct {
    const char* path;
    const char* image;
  } cases[] = {
      {"\\Device\\CdRom0\\DEFAULT.XBE", "Kestrelmoor"},
      {"x;default.xbe", "Kestrelmoor"},
      {"default.xbe", "Kestrelmoor"},
      {"D:\\Default.Xbe", "Kestrelmoor"},
      {"xdefault.xbe", nullptr},
      {"efault.xbe", nullptr},
      {"default.xbe\\", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const char* got = app::FindTranslatedImage(c.path);
    if (c.image) EXPECT_STREQ(got, c.image) << c.path;
    else EXPECT_EQ(got, nullptr) << c.path;
  }
}

TEST(Relaunch, ArgumentsCarryTheSwitchOnce) {
  char a0[] = "/old/Kestrelmoor", a1[] = "--instance", a2[] = "3", a3[] = "--relaunched";
  char* first[] = {a0, a1, a2};
  // The first argument is replaced by the new program path, the others keep their order and the
  // switch goes to the end.
  EXPECT_EQ(app::RelaunchArguments("/x/Kestrelmoor", 3, first),
            (std::vector<std::string>{"/x/Kestrelmoor", "--instance", "3", "--relaunched"}));
  // The switch is already there, so it stays in its place and no second one is added. A chain of
  // relaunches therefore does not lengthen the command line.
  char* second[] = {a0, a3, a1, a2};
  EXPECT_EQ(app::RelaunchArguments("/x/Kestrelmoor", 4, second),
            (std::vector<std::string>{"/x/Kestrelmoor", "--relaunched", "--instance", "3"}));
  // The program's own path does not count, even when it holds the text.
  char p0[] = "/games/--relaunched/Kestrelmoor";
  char* third[] = {p0};
  EXPECT_EQ(app::RelaunchArguments("/x/K", 1, third), (std::vector<std::string>{"/x/K", "--relaunched"}));
}

TEST(Boot, FirstThreadSizes) {
  app::XbeImage image;
  const struct {
    // The expected size is the raw data plus the zero fill, rounded up to 16, plus 4. 0x30 bytes
    // give 0x34; 0x31 round up to 0x40 and give 0x44, as do 0x30 with 0x10 of fill. An empty range
    // still needs 4, but a TLS address of 0 means no TLS and gives 0.
    uint32_t tlsAddress, start, end, zeroFill, tls;
  } tls[] = {{0, 0x100, 0x130, 0, 0},           {0x12100, 0x100, 0x130, 0, 0x34}, {0x12100, 0x100, 0x131, 0, 0x44},
             {0x12100, 0x100, 0x130, 0x10, 0x44}, {0x12100, 0, 0, 0, 4}};
  for (const auto& c : tls) {
    image.tlsAddress = c.tlsAddress;
    image.tlsRawStart = c.start;
    image.tlsRawEnd = c.end;
    image.tlsZeroFill = c.zeroFill;
    EXPECT_EQ(app::TlsSizeOf(image), c.tls) << std::hex << c.end << " " << c.zeroFill;
  }
  // The stack gets at least 0x10000 bytes: a commit of 0x8000 or 0 is raised to that, and 0x20000
  // is kept.
  for (auto [commit, stack] : {std::pair{0x8000u, 0x10000u}, {0x20000u, 0x20000u}, {0u, 0x10000u}}) {
    image.stackCommit = commit;
    EXPECT_EQ(app::FirstThreadStackSize(image), stack);
  }
}

TEST(GatedProcess, RunsOnlyOnceTheGateOpensAndReportsAMissingProgram) {
  fixtures::TempDir dir("gated");
  const std::string marker = dir.Path() + "/ran";
  platform::GatedProcess child;
  int error = 0;
  ASSERT_TRUE(platform::StartGatedProcess("/bin/sh", {"sh", "-c", "echo x > '" + marker + "'"}, child, error));
  // Leaves a child that ignored the gate 100 ms to write the marker; without the pause the next
  // check could pass by luck.
  usleep(100000);
  EXPECT_FALSE(fs::exists(marker)) << "the child ran before the gate opened";
  ASSERT_TRUE(platform::OpenGate(child, error));
  int status = 0;
  // Waits for the shell to end, so the marker is looked for after the child has had its chance to
  // write it.
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(fs::exists(marker));

  platform::GatedProcess missing;
  // Starting succeeds even though the program does not exist, because it is not run until the gate
  // opens. The caller therefore has to check the result of OpenGate too, which is where ENOENT
  // arrives.
  ASSERT_TRUE(platform::StartGatedProcess(dir.Path() + "/nothing", {"nothing"}, missing, error));
  EXPECT_FALSE(platform::OpenGate(missing, error));
  EXPECT_EQ(error, ENOENT);
}

class LaunchData : public ::testing::Test {
 protected:
  // Guest space has to be reserved before the first guest write. The saved display address and the
  // word at export 164 are zeroed, so that a test cannot see what an earlier one took over.
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    app::SetLaunchDataPath(dir_.Path() + "/launch.bin");
    app::SetSavedDisplayAddress(0);
    kernel::WriteU32(guest::KernelDataAddress(164), 0);
  }
  std::string Launch() const { return dir_.Path() + "/launch.bin"; }
  std::string Display() const { return dir_.Path() + "/display.bin"; }
  // The word at export 164 holds the guest address of the launch data page, or 0 when there is
  // none.
  uint32_t Page() const { return kernel::ReadU32(guest::KernelDataAddress(164)); }
  // Builds a snapshot file: seven 32-bit words (28 bytes), the pixels 1, 2, 3 and so on, then the
  // note. The length in the header is separate from the bytes really added, so a case can claim 16
  // and supply 15.
  static std::string Snapshot(uint32_t length, uint32_t note, size_t pixelBytes) {
    // In little-endian order the first word is the bytes 44 50 53 50, "DPSP", the same mark the
    // written file is checked for below.
    const uint32_t h[7] = {0x50535044, 0xABCD1234, 0x22, 0x33, length, 1, note};
    std::string out(reinterpret_cast<const char*>(h), sizeof h);
    for (size_t i = 0; i < pixelBytes; ++i) out += char(i + 1);
    return out + std::string(note, 'n');
  }
  fixtures::TempDir dir_{"launchdata"};
};

// The snapshot sits beside the launch data file, whichever of the two slashes the path uses. A
// bare or empty launch path leaves just the file name.
TEST_F(LaunchData, SnapshotPathFollowsTheLaunchDataPath) {
  EXPECT_EQ(app::DisplaySnapshotPath(), dir_.Path() + "/display.bin");
  app::SetLaunchDataPath("C:\\x\\launch.bin");
  EXPECT_EQ(app::DisplaySnapshotPath(), "C:\\x\\display.bin");
  app::SetLaunchDataPath("launch.bin");
  EXPECT_EQ(app::DisplaySnapshotPath(), "display.bin");
  app::SetLaunchDataPath("");
  EXPECT_EQ(app::DisplaySnapshotPath(), "display.bin");
}

TEST_F(LaunchData, AShortLaunchFileAndAWrittenSnapshotAreTakenOverAndDeleted) {
  std::string launch(100, '\x5A');
  // The first four bytes become 9, 0, 0, 0, which read back from the guest page as the 32-bit
  // value 9.
  launch[0] = 9, launch[1] = launch[2] = launch[3] = 0;
  fixtures::WriteHostFile(Launch(), launch);
  const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  app::WriteDisplaySnapshot(0x00280ABC, 0x44, 0x55, pixels, sizeof pixels);
  const std::string written = fixtures::ReadHostFile(Display());
  ASSERT_EQ(written.size(), 28u + 8u);
  EXPECT_EQ(written.substr(0, 4), "DPSP");
  app::TakeOverLaunchData();
  const uint32_t page = Page();
  ASSERT_NE(page, 0u);
  EXPECT_EQ(page % 4096, 0u);
  EXPECT_EQ(kernel::ReadU32(page), 9u);
  EXPECT_EQ(kernel::ReadU8(page + 99), 0x5Au);
  // The buffer starts filled with ones, so the zeros compared below must come from guest memory.
  // They cover the rest of the page after the 100 bytes of the file: 4096 - 100 = 3996.
  std::string rest(3996, '\1');
  kernel::ReadGuest(page + 100, rest.data(), rest.size());
  EXPECT_EQ(rest, std::string(3996, '\0'));
  const uint32_t surface = app::GetSavedDisplayAddress();
  ASSERT_NE(surface, 0u);
  // The upper half of the first word is kept and the lower half becomes 1: 0x00280ABC turns into
  // 0x00280001.
  EXPECT_EQ(kernel::ReadU32(surface), 0x00280001u);
  // The pixels start 64 bytes after the header, and the header refers to them by physical address,
  // not by the virtual one used for reading here.
  EXPECT_EQ(kernel::ReadU32(surface + 4), kernel::VirtualToPhysical(surface + 64));
  EXPECT_EQ(kernel::ReadU32(surface + 8), 0u);
  EXPECT_EQ(kernel::ReadU32(surface + 12), 0x44u);
  EXPECT_EQ(kernel::ReadU32(surface + 16), 0x55u);
  EXPECT_EQ(kernel::ReadU64(surface + 64), 0x0807060504030201ull);
  // Both files are used up by the takeover, so a later start does not find them again.
  EXPECT_FALSE(fs::exists(Launch()));
  EXPECT_FALSE(fs::exists(Display()));
}

TEST_F(LaunchData, InvalidOrOrphanSnapshotsAreDeletedUnused) {
  const struct {
    const char* name;
    bool launch;
    std::string snapshot;
  } cases[] = {
      {"no launch data", false, Snapshot(16, 0, 16)},
      {"data length 0", true, Snapshot(0, 0, 0)},
      {"data length 0x800001", true, Snapshot(0x800001, 0, 16)},
      {"note length 1041", true, Snapshot(16, 1041, 16)},
      {"short pixels", true, Snapshot(16, 0, 15)},
      {"short header", true, Snapshot(16, 0, 16).substr(0, 27)},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole table, so both results are reset before each case.
    app::SetSavedDisplayAddress(0);
    kernel::WriteU32(guest::KernelDataAddress(164), 0);
    if (c.launch) fixtures::WriteHostFile(Launch(), std::string(4096, '\0'));
    fixtures::WriteHostFile(Display(), c.snapshot);
    app::TakeOverLaunchData();
    EXPECT_EQ(app::GetSavedDisplayAddress(), 0u) << c.name;
    // A refused snapshot does not spoil the launch data: the page still appears whenever a launch
    // file was there.
    EXPECT_EQ(Page() != 0, c.launch) << c.name;
    EXPECT_FALSE(fs::exists(Display())) << c.name;
    EXPECT_FALSE(fs::exists(Launch())) << c.name;
  }
}

// The writer turns down the same lengths, 0 and 0x800001, that the table above shows being refused
// at boot.
TEST_F(LaunchData, SnapshotsBootWouldRefuseAreNotWritten) {
  const uint8_t byte = 1;
  app::WriteDisplaySnapshot(1, 2, 3, &byte, 0);
  EXPECT_FALSE(fs::exists(Display()));
  std::vector<uint8_t> big(0x800001);
  app::WriteDisplaySnapshot(1, 2, 3, big.data(), uint32_t(big.size()));
  EXPECT_FALSE(fs::exists(Display()));
}

// A snapshot that cannot be written is said in the log (the next process then
// starts without the kept picture); a FIFO or folder in its place is replaced,
// and a FIFO or folder in place of either file at boot is cleared away with a
// line, never read. Run in a child, so a wait on a FIFO fails instead of hanging.
TEST_F(LaunchData, FilesInTheWayAreReplacedOrSaidNeverWaitedOn) {
  const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    testlog::Capture capture;
    // No new file can be created in /proc/self, not even by root, so the write is sure to fail.
    // The check stops at the opening bracket and leaves the system's reason open.
    app::SetLaunchDataPath("/proc/self/launch.bin");
    app::WriteDisplaySnapshot(1, 2, 3, pixels, sizeof pixels);
    EXPECT_TRUE(capture.HasSubstring("3|display: cannot write /proc/self/display.bin ("))
        << ::testing::PrintToString(capture.Lines());
  }
  app::SetLaunchDataPath(Launch());
  // The inner folder makes the one in the way non-empty. It must be moved aside with its contents,
  // not deleted.
  fs::create_directories(fs::path(Display()) / "inner");
  {
    testlog::Capture capture;
    app::WriteDisplaySnapshot(0x00280ABC, 0x44, 0x55, pixels, sizeof pixels);
    EXPECT_TRUE(capture.Has("3|userdata: " + Display() + " was a folder, not a file; it was moved to " + Display() +
                            ".aside"));
  }
  EXPECT_EQ(fs::file_size(Display()), 28u + 8u);
  // mkfifo fails on a name that is taken, so the snapshot just written has to go first.
  fs::remove(Display());
  ASSERT_EQ(mkfifo(Launch().c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Display().c_str(), 0600), 0);
  const std::string report = dir_.Path() + "/report.txt";
  // Opening a FIFO for reading normally blocks until a writer comes. The child has its own memory,
  // so it hands its log lines and page address back through a file.
  const shelltest::ChildEnd end = shelltest::RunInChild([&] {
    testlog::Capture capture;
    app::TakeOverLaunchData();
    std::string lines;
    for (const std::string& l : capture.Lines()) lines += l + "\n";
    fixtures::WriteHostFile(report, lines + "page " + std::to_string(Page()) + "\n");
  });
  ASSERT_FALSE(end.timedOut) << "boot waited on a FIFO";
  // The whole report is compared: one line for the launch FIFO, then page 0, as no launch data was
  // read. The display FIFO is gone as well, but without a line of its own.
  EXPECT_EQ(fixtures::ReadHostFile(report), "3|userdata: " + Launch() + " was a FIFO, not a file; it was removed\npage 0\n");
  // symlink_status looks at the directory entry itself, so even a dangling link left under the
  // name would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Launch())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Display())));
}

}  // namespace
