/*
 * Pins the byte stream behind the guest build key, the record hash that names a published module,
 * and the rules for believing guest.key. Expected digests come from kit::Sha1Hex over a stream put
 * together by hand with Nul and Record, so a changed field order or framing shows up as a
 * mismatch. The last test reads awkward manifests in a child process and gets its results back
 * through an exit code and a messages file, because the limit and log capture set there do not
 * reach the parent.
 */
#include "app/loading/BuildKey.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/services/Log.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"
#include "tests/kit/KitSha1.h"

namespace {

namespace fs = std::filesystem;
using fixtures::WriteHostFile;

// The one-character string is needed: appending the literal "\0" would stop at its NUL and add
// nothing.
std::string Nul(const std::string& s) { return s + std::string(1, '\0'); }
// Decimal length, NUL, contents: "EXE" becomes "3", NUL, "EXE". With the length in front, bytes
// cannot move between neighbouring fields and leave the stream unchanged.
std::string Record(const std::string& contents) { return Nul(std::to_string(contents.size())) + contents; }

TEST(BuildKey, MatchesAnIndependentlyBuiltStream) {
  fixtures::TempDir dir("buildkey");
  const std::string compiler = dir / "compiler";
  WriteHostFile(dir / "exe", "EXE");
  WriteHostFile(compiler + "/b.txt", "B");
  WriteHostFile(compiler + "/a/x.h", "xx");
  WriteHostFile(compiler + "/empty", "");
  fs::create_symlink("b.txt", compiler + "/link");            // a file link: hashed, followed
  fs::create_symlink("a", compiler + "/dirlink");             // a folder link: not entered
  fs::create_symlink("nowhere", compiler + "/dangling");      // missing: skipped
  const std::string sha = std::string(40, 'c');
  // Files follow in order of relative path, not of creation. The empty one still counts, as
  // "empty", NUL, "0", NUL, and link appears under its own name with the contents of b.txt.
  const std::string stream = Nul("kestrelmoor-guest-pe-msvc-x64-v1") + Nul(sha) + Record("EXE") + Nul("a/x.h") +
                             Record("xx") + Nul("b.txt") + Record("B") + Nul("empty") + Record("") + Nul("link") +
                             Record("B");
  EXPECT_EQ(app::ComputeBuildKey(dir / "exe", compiler, sha, nullptr), kit::Sha1Hex(stream));

  // Any change of a compiler file, the executable or the digest changes the key.
  const std::string key = app::ComputeBuildKey(dir / "exe", compiler, sha, nullptr);
  // Edits pile up, so each key is compared with the one just before it and differs by a single
  // input. Both rewrites keep the file's length ("xx" to "xy", "EXE" to "EXF"), so only the
  // contents can change the key.
  WriteHostFile(compiler + "/a/x.h", "xy");
  const std::string changedFile = app::ComputeBuildKey(dir / "exe", compiler, sha, nullptr);
  WriteHostFile(dir / "exe", "EXF");
  const std::string changedExe = app::ComputeBuildKey(dir / "exe", compiler, sha, nullptr);
  const std::string changedDigest = app::ComputeBuildKey(dir / "exe", compiler, std::string(40, 'd'), nullptr);
  EXPECT_NE(key, changedFile);
  EXPECT_NE(changedFile, changedExe);
  EXPECT_NE(changedExe, changedDigest);
}

TEST(BuildKey, FailureTexts) {
  fixtures::TempDir dir("buildkey-fail");
  WriteHostFile(dir / "compiler/a", std::string(200000, 'a'));
  WriteHostFile(dir / "exe", "E");
  // Set before the call, with both inputs present, so cancellation is the one reason left to
  // throw.
  std::atomic<bool> cancel{true};
  try {
    app::ComputeBuildKey(dir / "exe", dir / "compiler", "x", &cancel);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Preparation cancelled.");
  }
  try {
    app::ComputeBuildKey(dir / "missing-exe", dir / "compiler", "x", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read " + (dir / "missing-exe"));
  }
}

TEST(BuildKey, ModuleHashIsTheHashOfTheFileRecord) {
  fixtures::TempDir dir("modhash");
  // The literal is split because E is a hex digit and would be absorbed into the \x7f escape. The
  // record of these 70004 bytes starts with "70004" and a NUL.
  const std::string contents = std::string("\x7f" "ELF", 4) + std::string(70000, 'z');
  WriteHostFile(dir / "m.so", contents);
  EXPECT_EQ(app::ModuleHash(dir / "m.so"), kit::Sha1Hex(Record(contents)));
  EXPECT_NE(app::ModuleHash(dir / "m.so"), kit::Sha1Hex(contents));
  EXPECT_EQ(app::PublishedGuestPath("/u/guest", "ab"), fs::path("/u/guest/guest-ab.so"));
  // Five bytes are given and the other fifteen are zero, hence 10 digits followed by 30 zeros;
  // 0x00 and 0x01 must keep their leading zeros.
  const uint8_t digest[20] = {0x00, 0x01, 0xAB, 0xFF, 0x10};
  EXPECT_EQ(app::Sha1HexDigest(digest), "0001abff10" + std::string(30, '0'));
}

TEST(BuildKey, ManifestTable) {
  fixtures::TempDir dir("manifest");
  const std::string key = std::string(40, '1');
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
  };
  // A manifest is believed only when white space splits it into exactly two tokens, the expected
  // key and 40 lower-case hex digits. The style of line ending does not matter, but a third token
  // does, even one that is itself a valid hash.
  const std::vector<Case> cases = {
      {"two lines", key + "\n" + hash + "\n", true},
      {"CRLF", key + "\r\n" + hash + "\r\n", true},
      {"trailing white space", key + "\n" + hash + "\n\n \t\n", true},
      {"a third token", key + "\n" + hash + "\nmore stuff\n", false},
      {"a third line of digits", key + "\n" + hash + "\n" + hash + "\n", false},
      {"stale key", std::string(40, '2') + "\n" + hash + "\n", false},
      {"upper-case digits", key + "\n" + "0123456789ABCDEF0123456789abcdef01234567\n", false},
      {"39 digits", key + "\n" + hash.substr(1) + "\n", false},
      {"41 digits", key + "\n" + hash + "0\n", false},
      {"one token", key + "\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(dir / "guest.key", c.text);
    std::string out;
    EXPECT_EQ(app::ReadTrustedManifest(dir / "guest.key", key, out), c.trusted);
    // What out holds after a refusal is left open, so it has a meaning only when the result is
    // true.
    if (c.trusted) {
      EXPECT_EQ(out, hash);
    }
  }
  std::string out;
  EXPECT_FALSE(app::ReadTrustedManifest(dir / "missing.key", key, out));
}

// The manifest is a file of two short lines in the program's own folder: it
// is read as a regular file of a few kilobytes at most, so a pipe put in its
// place cannot block the start and an endless token cannot fill the memory.
// Either is logged and the cache is not trusted (the guest code is rebuilt).
// Each read runs in a child with a bounded address space.
TEST(BuildKey, ManifestIsReadAsASmallRegularFile) {
  fixtures::TempDir dir("manifest");
  const std::string key = std::string(40, '1');
  const fs::path pipe = dir / "pipe.key", huge = dir / "huge.key", folder = dir / "folder.key";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(folder);
  {
    // 3 GiB of zero bytes, none of them white space: one token, no disk used.
    std::ofstream(huge).put('1');
    fs::resize_file(huge, uint64_t(3) << 30);
  }
  struct Case {
    fs::path manifest;
    std::string message;
  };
  const Case cases[] = {
      {pipe, "guest: the cache manifest " + pipe.string() + " is not a regular file; it is ignored"},
      {folder, "guest: the cache manifest " + folder.string() + " is not a regular file; it is ignored"},
      {huge, "guest: the cache manifest " + huge.string() + " is larger than 4096 bytes; it is ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.string());
    const fs::path messages = dir / "messages.txt";
    const shelltest::ChildEnd end = shelltest::RunInChild([&] {
      // 1 GiB of address space is less than the 3 GiB file, so an attempt to hold the whole token
      // in memory fails.
      const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
      setrlimit(RLIMIT_AS, &memory);
      std::string lines;
      app::SetLogCapture([&](int, const std::string& m) { lines += m + "\n"; });
      std::string out;
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const bool trusted = app::ReadTrustedManifest(c.manifest, key, out);
      getrusage(RUSAGE_SELF, &after);
      app::SetLogCapture(nullptr);
      WriteHostFile(messages, lines);
      // ru_maxrss is a peak, in KiB on Linux, so the difference shows memory the read took even if
      // it was freed again.
      const long grownKiB = after.ru_maxrss - before.ru_maxrss;
      // _exit skips destructors and the exit handlers inherited from the test process, so the
      // messages must be written out before this point.
      _exit(trusted ? 1 : grownKiB > 16 * 1024 ? 2 : 0);
    });
    ASSERT_FALSE(end.timedOut) << "reading the manifest blocked";
    EXPECT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.exitCode, 0) << "1: trusted, 2: the read took more than 16 MiB";
    std::ifstream in(messages);
    std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged, c.message + "\n");
  }
}

}  // namespace
