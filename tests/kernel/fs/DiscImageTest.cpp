/*
 * Tests the disc image reader: opening and validating an image, finding nodes by path, reading
 * file data and the image set as current. Small images, good or deliberately damaged, are built in
 * a temporary folder and then opened. Open reads the folder tree and fails with a message if the
 * tree is broken or too large, but file data outside the image shows up only when it is read.
 * Lookups and reads need an opened image, and nodes are reached by pointers into its tree.
 */
#include "kernel/fs/DiscImage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Xdvdfs.h"

namespace {

using fixtures::DiscTree;

// Keeps the order in which the image stores the children, so comparisons check sorting as well as
// content.
std::vector<std::string> Names(const kernel::DiscNode& node) {
  std::vector<std::string> names;
  for (const auto& child : node.children) names.push_back(child.name);
  return names;
}

// One row of the table. When error is not empty, base and rootNames are ignored, because the loop
// stops at the message.
struct OpenCase {
  const char* label;
  std::function<bool(const std::string& path)> build;
  uint64_t base;
  const char* error;  // "" when Open succeeds
  std::vector<std::string> rootNames;
};

// A chain of nested folders L1..Ln, the last holding lastChildren.
DiscTree Chain(int levels, std::vector<DiscTree> lastChildren) {
  // Built from the deepest folder outwards: Chain(3, c) makes L3 holding c, wraps it in L2 and
  // then in L1.
  DiscTree node = DiscTree::Folder("L" + std::to_string(levels), std::move(lastChildren));
  for (int i = levels - 1; i >= 1; --i) node = DiscTree::Folder("L" + std::to_string(i), {node});
  return node;
}

std::function<bool(const std::string&)> Tree(std::vector<DiscTree> root, bool dualLayer = false) {
  // Captures by value, because the returned function runs long after root and dualLayer have gone
  // out of scope.
  return [=](const std::string& path) { return fixtures::BuildImage(path, root, dualLayer); };
}

std::function<bool(const std::string&)> Corrupt(fixtures::CorruptImage kind) {
  return [=](const std::string& path) { return fixtures::BuildCorruptImage(path, kind); };
}

// Builds, opens and checks each row in turn. The two chain rows and the TooDeep row mark the depth
// limit: a folder 33 levels down is accepted while it is empty and refused once it has entries,
// whereas 32 levels down it may have them.
TEST(DiscImage, OpensWellFormedAndCorruptImagesAsTheTableSays) {
  using fixtures::CorruptImage;
  // Siblings sort by upper-cased name, which puts "SYSTEM" last although its raw bytes would put
  // it first.
  const std::vector<std::string> sampleRoot = {"data", "default.xbe", "media", "order", "SYSTEM"};
  // Five different kinds of damage share this message, so the label in the trace is what tells
  // them apart.
  const char* unreadable = "its folders cannot be read";
  std::vector<OpenCase> cases = {
      {"sample game", Tree(fixtures::SampleGame()), 0, "", sampleRoot},
      {"dual layer", Tree(fixtures::SampleGame(), true), kernel::kDiscDualLayerBase, "", sampleRoot},
      {"zero-size root", Tree({}), 0, "", {}},
      {"empty folder 33 levels down", Tree({Chain(33, {})}), 0, "", {"L1"}},
      {"non-empty folder 32 levels down", Tree({Chain(32, {DiscTree::File("deep", "x")})}), 0, "", {"L1"}},
      {"magic only at offset 0", Corrupt(CorruptImage::MagicOnlyAtStart), 0, "no Xbox disc image", {}},
      {"no descriptor at all", Corrupt(CorruptImage::NoDescriptor), 0, "no Xbox disc image", {}},
      {"table over 16 MiB", Corrupt(CorruptImage::TableTooLarge), 0, unreadable, {}},
      {"non-empty folder 33 levels down", Corrupt(CorruptImage::TooDeep), 0, unreadable, {}},
      {"root table past the end of the image", Corrupt(CorruptImage::RootPastTheEnd), 0, unreadable, {}},
      {"folder whose table is its own parent's", Corrupt(CorruptImage::SelfReference), 0, unreadable, {}},
      {"directory bomb", Corrupt(CorruptImage::DirectoryBomb), 0, unreadable, {}},
      {"padding slot does not follow its right link", Corrupt(CorruptImage::PaddingLink), 0, "", {"root"}},
      {"name running past the table is dropped", Corrupt(CorruptImage::NamePastTable), 0, "", {"a"}},
      {"link cycle lists each entry once", Corrupt(CorruptImage::LinkCycle), 0, "", {"x", "y", "z"}},
      {"file data past the end", Corrupt(CorruptImage::DataPastTheEnd), 0, "", {"far", "long"}},
  };
  fixtures::TempDir dir("disc");
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = dir / "image.iso";
    ASSERT_TRUE(c.build(path));
    // A new object for each row, so that no tree or base from an earlier image can make a later
    // row pass.
    kernel::DiscImage image;
    std::string error;
    bool ok = image.Open(path, error);
    EXPECT_EQ(ok, std::string(c.error).empty());
    if (!ok) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(image.PartitionBase(), c.base);
    EXPECT_EQ(image.Timestamp(), fixtures::kDefaultDiscTime);
    EXPECT_EQ(Names(image.Root()), c.rootNames);
  }
}

TEST(DiscImage, MissingFileCannotBeOpened) {
  fixtures::TempDir dir("disc");
  kernel::DiscImage image;
  std::string error;
  EXPECT_FALSE(image.Open(dir / "absent.iso", error));
  EXPECT_EQ(error, "cannot open the file");
  // A folder can be opened for reading on Linux, so Open has to turn it down itself instead of
  // relying on the system call to fail.
  EXPECT_FALSE(image.Open(dir.Path(), error));
  EXPECT_EQ(error, "cannot open the file");
}

// Opens the sample game for each test; the parameter selects the dual-layer layout, in which the
// partition starts at a nonzero base.
class SampleImage : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixtures::BuildImage(dir_ / "game.iso", fixtures::SampleGame(), GetParam()));
    std::string error;
    ASSERT_TRUE(image_.Open(dir_ / "game.iso", error)) << error;
  }
  // Declared before image_ and therefore destroyed after it, so the image is closed while its
  // folder still exists.
  fixtures::TempDir dir_{"disc"};
  kernel::DiscImage image_;
};

TEST_P(SampleImage, FindsPathsCaseInsensitivelyWithDotsAndParents) {
  const kernel::DiscNode* xbe = image_.FindPath({"SYSTEM", "..", "Default.XBE"});
  ASSERT_NE(xbe, nullptr);
  EXPECT_EQ(xbe->name, "default.xbe");
  EXPECT_FALSE(xbe->isDirectory);
  EXPECT_EQ(xbe->size, 5004u);
  // The offset counts from the start of the image file, base included. Sector 32 holds the volume
  // descriptor, so file data cannot begin before sector 33, which is 67584 bytes into the
  // partition.
  EXPECT_GE(xbe->offset, image_.PartitionBase() + 33 * 2048);
  // Going up from the root stays at the root, so surplus ".." parts do no harm.
  EXPECT_EQ(image_.FindPath({"..", ".."}), &image_.Root());
  EXPECT_EQ(image_.FindPath({}), &image_.Root());
  // A file has no children, so a path that continues through one finds nothing.
  EXPECT_EQ(image_.FindPath({"default.xbe", "x"}), nullptr);
  EXPECT_EQ(image_.FindPath({"nope"}), nullptr);
  // Compares pointers: both spellings must lead to the same node. The leading backslash is
  // ignored.
  EXPECT_EQ(image_.FindPathString("\\MEDIA\\intro.XMV"), image_.FindPath({"media", "Intro.xmv"}));
  // The "." and the empty part between doubled backslashes are skipped.
  EXPECT_EQ(image_.FindPathString("data\\.\\\\nothing")->name, "nothing");
  EXPECT_EQ(Names(*image_.FindPath({"order"})), (std::vector<std::string>{"A", "a1", "b"}));
}

TEST_P(SampleImage, ReadsRangesAndWholeFiles) {
  const kernel::DiscNode* hello = image_.FindPathString("data\\hello.txt");
  ASSERT_NE(hello, nullptr);
  char buffer[64] = {};
  EXPECT_EQ(image_.ReadFileRange(*hello, 0, buffer, sizeof(buffer)), 21u);
  EXPECT_EQ(std::string(buffer, 21), "Hello from the disc.\n");
  EXPECT_EQ(image_.ReadFileRange(*hello, 21, buffer, 4), 0u);  // offset equal to the size
  // The file has 21 bytes, so 4 remain from offset 17 however many are asked for.
  EXPECT_EQ(image_.ReadFileRange(*hello, 17, buffer, 100), 4u);  // cut at the end
  EXPECT_EQ(std::string(buffer, 4), "sc.\n");
  EXPECT_EQ(image_.ReadFileRange(*image_.FindPathString("data"), 0, buffer, 4), 0u);

  // Starts filled, to show that reading an empty file succeeds and clears the vector instead of
  // leaving old bytes in it.
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_TRUE(image_.ReadWholeFile("data\\empty.bin", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(image_.ReadWholeFile("data", out));
  EXPECT_FALSE(image_.ReadWholeFile("data\\absent", out));
  ASSERT_TRUE(image_.ReadWholeFile("media\\intro.xmv", out));
  std::string expected = fixtures::SampleGame()[2].children[0].data;
  EXPECT_EQ(std::string(out.begin(), out.end()), expected);
}

TEST_P(SampleImage, EightThreadsReadDifferentRangesAtOnce) {
  const kernel::DiscNode* intro = image_.FindPathString("media\\intro.xmv");
  ASSERT_NE(intro, nullptr);
  std::string expected = fixtures::SampleGame()[2].children[0].data;
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      char buffer[700];
      for (int round = 0; round < 200; ++round) {
        // Offsets stay below 8000 and 700 bytes are read, so the file must reach 8699 bytes for
        // the highest possible offset to give a full read.
        uint64_t offset = uint64_t((t * 977 + round * 131) % 8000);
        uint32_t n = image_.ReadFileRange(*intro, offset, buffer, sizeof(buffer));
        if (n != 700 || std::memcmp(buffer, expected.data() + offset, n) != 0) ++failures[size_t(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// Runs each SampleImage test twice, so lookups and reads are also checked with a nonzero partition
// base.
INSTANTIATE_TEST_SUITE_P(SingleAndDualLayer, SampleImage, ::testing::Values(false, true));

// Such an image still opens. A range read returns the bytes that exist, while a whole-file read
// fails unless it gets them all.
TEST(DiscImage, DataPastTheEndReadsShort) {
  fixtures::TempDir dir("disc");
  ASSERT_TRUE(fixtures::BuildCorruptImage(dir / "image.iso", fixtures::CorruptImage::DataPastTheEnd));
  kernel::DiscImage image;
  std::string error;
  ASSERT_TRUE(image.Open(dir / "image.iso", error)) << error;
  ASSERT_NE(image.FindPathString("long"), nullptr);
  ASSERT_NE(image.FindPathString("far"), nullptr);
  std::vector<char> buffer(8192);
  // The table sits right after the data, so the read runs into it and then ends.
  uint32_t n = image.ReadFileRange(*image.FindPathString("long"), 0, buffer.data(), 8192);
  EXPECT_LT(n, 8192u);
  EXPECT_GE(n, 4096u);
  EXPECT_EQ(image.ReadFileRange(*image.FindPathString("far"), 0, buffer.data(), 10), 0u);
  std::vector<uint8_t> out;
  EXPECT_FALSE(image.ReadWholeFile("far", out));
  EXPECT_FALSE(image.ReadWholeFile("long", out));
}

// Whether this build runs under AddressSanitizer or ThreadSanitizer. GCC
// defines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__; clang (14 at least)
// defines neither and answers __has_feature instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test for __has_feature sits in its own nested #if, because a compiler that lacks it could
// not parse the call even behind a defined() check on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A ladder of 31 tables where each holds two folders that share the next
// table, ending in a table of files: every folder stays within the depth
// limit, yet the tree would hold 2^31 folders. Opened in a child process
// limited to ten seconds of CPU (a core shared with a busy sibling gets half
// as far in each second) and 50 MB more address space than it starts with.
// Under a sanitizer, which reserves huge shadow ranges and runs the code
// several times slower, the address-space limit is left off and the CPU
// budget is thirty seconds: still far short of what expanding the tree would
// take.
TEST(DiscImage, DirectoryBombFailsWithinTimeAndMemoryBudget) {
  fixtures::TempDir dir("disc");
  ASSERT_TRUE(fixtures::BuildCorruptImage(dir / "bomb.iso", fixtures::CorruptImage::DirectoryBomb));

  // The limits are set in a child because they bind a whole process and would otherwise stay in
  // force for the remaining tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t seconds = kSanitized ? 30 : 10;
    // Soft and hard limit are equal, so running over the budget ends the child by a signal, which
    // the parent sees below.
    struct rlimit cpu = {seconds, seconds};
    ::setrlimit(RLIMIT_CPU, &cpu);
    // The first number in statm is the total size of the address space in pages.
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // With 10000 pages of 4096 bytes, the limit would be 40960000 + 52428800 = 93388800 bytes.
    rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (50ull << 20);
    struct rlimit as = {limit, limit};
    if (!kSanitized) ::setrlimit(RLIMIT_AS, &as);
    kernel::DiscImage image;
    std::string error;
    // The child exits with 0 only for the expected message, so an unexpected success or a
    // different error also fails the test. Leaving through _exit skips the destructor of dir,
    // which the parent still needs to run.
    bool ok = image.Open(dir / "bomb.iso", error);
    ::_exit(!ok && error == "its folders cannot be read" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child killed by a signal, as when its CPU time runs out, from one that finished with
  // the wrong answer.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DiscImage, CurrentImageIsReplacedAndFreed) {
  fixtures::TempDir dir("disc");
  ASSERT_TRUE(fixtures::BuildImage(dir / "a.iso", fixtures::SampleGame()));
  auto first = std::make_unique<kernel::DiscImage>();
  std::string error;
  ASSERT_TRUE(first->Open(dir / "a.iso", error));
  // Kept for comparison only: ownership moves to the global slot in the next call, and this
  // pointer must not be used once the slot is replaced.
  kernel::DiscImage* raw = first.get();
  kernel::SetCurrentDiscImage(std::move(first));
  EXPECT_EQ(kernel::GetCurrentDiscImage(), raw);
  kernel::SetCurrentDiscImage(nullptr);
  EXPECT_EQ(kernel::GetCurrentDiscImage(), nullptr);
}

TEST(DiscImage, SiblingOrderIsUpperCasedBytes) {
  EXPECT_TRUE(kernel::DiscNameLess(std::string("A"), std::string("a1")));
  EXPECT_TRUE(kernel::DiscNameLess(std::string("a1"), std::string("b")));
  // Names that differ only in case are equal, so neither is less; a sort or search needs this
  // strict order.
  EXPECT_FALSE(kernel::DiscNameLess(std::string("a"), std::string("A")));
  EXPECT_TRUE(kernel::DiscNameLess(std::string("a"), std::string("_")));  // 'A' 0x41 before '_' 0x5F
  EXPECT_TRUE(kernel::DiscNameLess(std::string("Z"), std::string("\xE0")));  // unsigned bytes
}

}  // namespace
