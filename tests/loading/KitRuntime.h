#pragma once
// A runtime folder in a fresh temporary folder, laid out as beside the
// executable: compiler/ (the kit's, copied; clang and ld.lld stay links to the
// system's), assets/default.xbe (the test title), userdata/. Each test gets its
// own, so tests run in parallel without sharing a path.
#include <filesystem>
#include <fstream>
#include <string>

#include "KitTestDigest.h"
#include "app/loading/Toolchain.h"
#include "tests/fixtures/TempDir.h"

namespace kitrt {

namespace fs = std::filesystem;

inline std::string KitPath(const std::string& relative) { return std::string(KIT_DIR) + "/" + relative; }

class Runtime {
 public:
  Runtime() : dir_("kitrt") {
    root_ = dir_.Path();
    fs::copy(KitPath("compiler"), root_ / "compiler",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(root_ / "assets");
    fs::copy_file(KitPath("assets/default.xbe"), root_ / "assets" / "default.xbe");
    fixtures::WriteHostFile((root_ / "assets" / "data" / "hello.txt").string(), "hello from the test title\n");
    fs::create_directories(root_ / "userdata" / "logs");
    std::ofstream(root_ / "exe") << "stand-in for the running executable\n";
    paths_.exeDirectory = root_;
    paths_.executable = root_ / "exe";
    paths_.userdata = root_ / "userdata";
    paths_.assets = root_ / "assets";
    paths_.supportedSha1 = KIT_TEST_XBE_SHA1;
  }

  const fs::path& Root() const { return root_; }
  app::PreparePaths& Paths() { return paths_; }
  fs::path Compiler() const { return root_ / "compiler"; }
  fs::path GuestDir() const { return root_ / "userdata" / "guest"; }
  fs::path BuildLog() const { return root_ / "userdata" / "logs" / "guest-build.log"; }

  std::string Config() const { return fixtures::ReadHostFile((Compiler() / "config" / "game.toml").string()); }
  void SetConfig(const std::string& text) const {
    fixtures::WriteHostFile((Compiler() / "config" / "game.toml").string(), text);
  }
  // Replaces the first line starting with key (e.g. "partitions =") by line.
  void SetConfigLine(const std::string& key, const std::string& line) const {
    std::string text = Config();
    const size_t at = text.find("\n" + key);
    if (at == std::string::npos) return;
    const size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, line);
    SetConfig(text);
  }
  void AppendConfig(const std::string& text) const { SetConfig(Config() + "\n" + text + "\n"); }

  // Puts a copy of the fake tool at compiler/<name> with its behaviour file.
  void FakeTool(const std::string& name, const std::string& config) const {
    fs::remove(Compiler() / name);
    fs::copy_file(KitPath("fake_tool"), Compiler() / name);
    fixtures::WriteHostFile((Compiler() / (name + ".cfg")).string(), config);
  }

 private:
  fixtures::TempDir dir_;
  fs::path root_;
  app::PreparePaths paths_;
};

}  // namespace kitrt
