// The compiler path in processes of its own: the module beside the executable
// (missing, broken, present), a run without a cache folder, a warm second
// start, and two processes compiling into one cache folder at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "gpu/shaders/ShaderCompiler.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/gpu/lab/ReferenceShaders.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Lines;
using testsupport::RunProgram;

// A folder holding the probe program and an input shader, and optionally a
// compiler module: what an install folder holds beside the executable.
class ProbeFolder {
 public:
  // The probe is copied into the folder instead of being run from the build folder, so each test
  // decides which module, if any, lies next to it. A new ProbeFolder has a shader but no module.
  ProbeFolder() {
    probe_ = testsupport::PlaceCopy(KESTREL_SHADER_PROBE, dir_.path());
    testsupport::WriteText(dir_ / "shader.hlsl", lab::TypicalCombinerPixelShader());
  }
  // copy_file without an overwrite option throws when the target exists, so a folder takes one
  // module this way. To swap modules, remove the old one first.
  void AddModule() { fs::copy_file(KESTREL_SHADERC_MODULE, dir_ / gpu::kShaderCompilerModule); }
  void AddModuleBytes(const std::string& bytes) { testsupport::WriteText(dir_ / gpu::kShaderCompilerModule, bytes); }
  void AddModuleFrom(const fs::path& file) { fs::copy_file(file, dir_ / gpu::kShaderCompilerModule); }
  void SetSource(const std::string& text) { testsupport::WriteText(dir_ / "shader.hlsl", text); }
  // Each call starts a new process, so only files in the folder carry over from one run to the
  // next. The shader path goes last, after the options. A non-zero exit is recorded as a failure
  // but the lines are still returned, possibly fewer than expected, so check the size before
  // indexing.
  std::vector<std::string> Run(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = extra;
    args.push_back((dir_ / "shader.hlsl").string());
    testsupport::RunResult r = RunProgram(probe_, args, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return Lines(r.stderr_text);
  }
  // The folder and "gpu" given here must stay in step with CacheFolder(), which joins the same two
  // parts; otherwise the file checks look in the wrong place.
  std::vector<std::string> CacheArgs() const { return {"--cache", (dir_ / "cache").string(), "gpu"}; }
  fs::path CacheFolder() const { return dir_ / "cache" / "gpu"; }
  const fs::path& Path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  fs::path probe_;
};

// A missing folder counts as empty, so a check for no files holds whether or not the cache folder
// was created. Directory order is unspecified; sorting lets two listings be compared with ==.
// Subfolders are listed too.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A module that cannot be used says why once, at start-up, which then says
// that no shader can be compiled; each shader fails with the short text.
TEST(ShaderCompilerModule, MissingOrBrokenModuleIsTheUnavailablePath) {
  // reason is a piece of the first output line. The first three are the dynamic loader's own
  // wording, so they depend on the C library; the last two concern files the loader accepts.
  struct Case {
    const char* what;
    std::function<void(ProbeFolder&)> place;
    const char* reason;
  } cases[] = {
      {"no module", [](ProbeFolder&) {}, "cannot open shared object file"},
      {"empty file", [](ProbeFolder& f) { f.AddModuleBytes(""); }, "file too short"},
      {"not a shared object", [](ProbeFolder& f) { f.AddModuleBytes(std::string(4096, 'x')); }, "invalid ELF header"},
      {"a shared object without the entry", [](ProbeFolder& f) { f.AddModuleFrom(KESTREL_NO_ENTRY_MODULE); },
       ": no KestrelShadercCompile"},
      {"a module of an older record", [](ProbeFolder& f) { f.AddModuleFrom(KESTREL_OLD_RECORD_MODULE); },
       ": does not answer record version 2"},
  };
  for (const Case& c : cases) {
    ProbeFolder folder;
    c.place(folder);
    std::vector<std::string> args = folder.CacheArgs();
    args.insert(args.end(), {"--summary", "--variants", "2"});
    std::vector<std::string> lines = folder.Run(args);
    ASSERT_EQ(lines.size(), 6u) << c.what;
    const std::string module = (folder.Path() / gpu::kShaderCompilerModule).string();
    // The full path is part of the expected text, so a library of the same name found elsewhere
    // would not match.
    EXPECT_NE(lines[0].find("error: shaderc: libkestrel-shaderc.so did not load (" + module), std::string::npos)
        << c.what << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.what << ": " << lines[0];
    EXPECT_NE(lines[0].find("); no shader can be compiled"), std::string::npos) << c.what << lines[0];
    EXPECT_EQ(lines[1], "summary no shader can be compiled (libkestrel-shaderc.so did not load)") << c.what;
    EXPECT_EQ(lines[2], "status none") << c.what;
    for (int v : {3, 4}) EXPECT_EQ(lines[v], std::string("fail ") + gpu::kCompilerUnavailableText) << c.what;
    // With no module loaded, neither variant counts as a compiler run.
    EXPECT_EQ(lines[5], "status none runs 0") << c.what;
    EXPECT_TRUE(FilesIn(folder.CacheFolder()).empty()) << c.what;
  }
}

// The compiler's results as the runtime reads them, through a stand-in module.
TEST(ShaderCompilerModule, ResultsOfTheCompileCall) {
  struct Case {
    const char* source;
    const char* line;
  } cases[] = {
      {"call-fails\n", "fail shaderc: Compile call failed"},
      {"odd-object\n", "fail shaderc: "},
      {"invalid-object\n", "fail shaderc: warning: odd"},
      {"old-record\n", "fail shaderc: libkestrel-shaderc.so failed"},
      {"does not parse\n", "fail shaderc: fake: does not parse"},
  };
  // The source text selects the result to be tested, so each case needs its own folder and shader
  // file.
  for (const Case& c : cases) {
    ProbeFolder folder;
    folder.AddModuleFrom(KESTREL_FAKE_COMPILER);
    folder.SetSource(c.source);
    std::vector<std::string> lines = folder.Run(folder.CacheArgs());
    ASSERT_EQ(lines.size(), 3u) << c.source;
    // The whole line is compared: for "odd-object" nothing may follow "fail shaderc: ".
    EXPECT_EQ(lines[1], c.line) << c.source;
    // A failed compile still counts as a run, unlike a module that did not load, but it leaves the
    // status at "none".
    EXPECT_EQ(lines[2], "status none runs 1") << c.source;
    EXPECT_TRUE(FilesIn(folder.CacheFolder()).empty()) << c.source << ": failures write no file";
  }
}

TEST(ShaderCompilerModule, LoadsBesideTheExecutableAndNamesItsStatus) {
  ProbeFolder folder;
  folder.AddModule();
  std::vector<std::string> lines = folder.Run({"--summary"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "summary HLSL->SPIR-V by shaderc (libkestrel-shaderc.so)");
  // This status is printed before the shader is compiled; the name shows up only in the closing
  // one.
  EXPECT_EQ(lines[1], "status none");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line is left open.
  EXPECT_EQ(lines[2].rfind("ok ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "status shaderc runs 1");
}

// Files another compiler module wrote are not this one's: its SPIR-V may
// differ for the same text, so the new module compiles afresh.
TEST(ShaderCompilerModule, AnotherModuleDoesNotTakeTheFilesOfThePrevious) {
  ProbeFolder folder;
  folder.AddModule();
  EXPECT_EQ(folder.Run(folder.CacheArgs()).back(), "status shaderc runs 1");
  ASSERT_EQ(FilesIn(folder.CacheFolder()).size(), 1u);
  fs::remove(folder.Path() / gpu::kShaderCompilerModule);
  folder.AddModuleFrom(KESTREL_FAKE_COMPILER);
  std::vector<std::string> lines = folder.Run(folder.CacheArgs());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("fail shaderc: fake: ", 0), 0u) << lines[1] << ": the other module's file was used";
  EXPECT_EQ(lines[2], "status none runs 1");
}

TEST(ShaderCompilerModule, WithoutCacheFolderNothingIsWritten) {
  ProbeFolder folder;
  folder.AddModule();
  // Taken after the module is in place, so probe, module and shader belong to the baseline and any
  // new entry, even an empty folder, breaks the comparison.
  std::vector<std::string> before = FilesIn(folder.Path());
  folder.Run({"--variants", "3"});
  EXPECT_EQ(FilesIn(folder.Path()), before);
  // A second start compiles everything again: nothing was kept.
  std::vector<std::string> lines = folder.Run({"--variants", "3"});
  EXPECT_EQ(lines.back(), "status shaderc runs 3");
}

TEST(ShaderCompilerModule, WarmSecondStartCompilesNothing) {
  ProbeFolder folder;
  folder.AddModule();
  std::vector<std::string> cold = folder.Run(folder.CacheArgs());
  EXPECT_EQ(cold.back(), "status shaderc runs 1");
  std::vector<std::string> warm = folder.Run(folder.CacheArgs());
  ASSERT_EQ(warm.size(), 3u);
  EXPECT_EQ(warm[1], cold[1]) << "the same SPIR-V size from the file";
  // Status "none" beside an "ok" result means that the SPIR-V came from the file: no compile took
  // place in this process.
  EXPECT_EQ(warm[2], "status none runs 0");
  EXPECT_EQ(FilesIn(folder.CacheFolder()).size(), 1u);
}

TEST(ShaderCompilerModule, TwoProcessesCompilingAtOnceLeaveOneValidFileEach) {
  ProbeFolder folder;
  folder.AddModule();
  constexpr int kVariants = 6;
  std::vector<std::string> a, b;
  const std::vector<std::string> args = [&] {
    std::vector<std::string> v = folder.CacheArgs();
    v.insert(v.end(), {"--variants", std::to_string(kVariants)});
    return v;
  }();
  // Both threads only read folder and args, and each writes its own vector; a and b may be read
  // only after both joins.
  std::thread first([&] { a = folder.Run(args); });
  std::thread second([&] { b = folder.Run(args); });
  first.join();
  second.join();
  for (const auto* lines : {&a, &b}) {
    // Six variants give eight lines: a status, results at 1 to 6, and the closing status. Its run
    // count is not checked here, since it depends on which process reaches a shader first.
    ASSERT_EQ(lines->size(), size_t(kVariants + 2));
    for (int v = 1; v <= kVariants; ++v) EXPECT_EQ((*lines)[v].rfind("ok ", 0), 0u) << (*lines)[v];
  }
  std::vector<std::string> files = FilesIn(folder.CacheFolder());
  ASSERT_EQ(files.size(), size_t(kVariants)) << "one file per shader, no temporary files";
  gpu::SetShaderCacheDir(folder.Path() / "cache", "gpu");
  for (const std::string& name : files) {
    // Only the length is compared: 16 characters plus ".ps.spv" make 23.
    EXPECT_EQ(name.size(), std::string("0123456789abcdef.ps.spv").size()) << name;
    std::string bytes = testsupport::ReadText(folder.CacheFolder() / name);
    // The division rounds down, so the copy never reads past bytes: a 10-byte file would give 2
    // words and copy 8 bytes, then fail the remainder check below.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    EXPECT_EQ(bytes.size() % 4, 0u);
    EXPECT_TRUE(gpu::IsValidSpirv(words.data(), words.data() + words.size())) << name;
  }
  gpu::SetShaderCacheDir("", "");
  // A third process finds every shader on disk.
  std::vector<std::string> third = folder.Run(args);
  EXPECT_EQ(third.back(), "status none runs 0");
}

}  // namespace
