// HLSL to SPIR-V in process: the compiler module's bindings and layout, the
// SPIR-V checks, the cache key and file names, the memory cache with failure
// caching, and the disk cache's file rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "gpu/Hash.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/gpu/lab/ReferenceShaders.h"
#include "tests/gpu/shaders/SpirvReflect.h"

namespace {

namespace fs = std::filesystem;
using spirvtest::Resource;

// Every case compiles its own text: the memory cache lives for the process.
std::string Unique(const std::string& text) {
  // The counter is shared by the whole process, so no two calls return the same text. The suffix
  // is an HLSL line comment: it leaves the shader's meaning alone but changes the cache key, which
  // hashes the text.
  static std::atomic<int> counter{0};
  return text + "// case " + std::to_string(counter.fetch_add(1)) + "\n";
}

// Valid for the pixel stage. Callers pass it through Unique, because a plain second use would be
// answered from memory and never reach the compiler or the disk file under test.
const char* kTinyPixelShader = "float4 main(float4 c : COLOR0) : SV_Target { return c * 2; }\n";

// The five words that open every SPIR-V module: magic, version, generator, id bound and schema.
// The version keeps its major number in bits 16-23 and its minor number in bits 8-15, so
// 0x00010500 is 1.5.
std::vector<uint32_t> Header(uint32_t version, uint32_t bound, uint32_t schema) {
  return {0x07230203u, version, 0x000D000Bu, bound, schema};
}

// Copies the words in the host's byte order, four bytes each. ReadWords of the disk cache fixture
// is the reverse.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b(words.size() * 4);
  std::memcpy(b.data(), words.data(), b.size());
  return b;
}

bool Valid(const std::vector<uint32_t>& w) { return gpu::IsValidSpirv(w.data(), w.data() + w.size()); }

// IsValidSpirv looks at structure alone: size, header fields and instruction lengths. A header
// followed by OpNops passes here, while FileRules shows that the disk cache refuses such a module.
TEST(SpirvCheck, HeaderAndInstructionWalk) {
  // An instruction's first word holds its length in words in the upper 16 bits and its opcode in
  // the lower 16. Length 1 with opcode 0 is therefore 1 << 16.
  const uint32_t nop = 1u << 16;  // OpNop, one word
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool valid;
  } cases[] = {
      {"header only", Header(0x00010500, 1, 0), true},
      {"header and one instruction", [&] { auto w = Header(0x00010500, 1, 0); w.push_back(nop); return w; }(), true},
      {"four words", {0x07230203u, 0x00010500u, 0, 1}, false},
      {"wrong magic", [] { auto w = Header(0x00010500, 1, 0); w[0] = 0x03022307u; return w; }(), false},
      {"version 1.0", Header(0x00010000, 1, 0), true},
      {"version 1.6", Header(0x00010600, 1, 0), true},
      {"version 1.7", Header(0x00010700, 1, 0), false},
      {"version 2.0", Header(0x00020000, 1, 0), false},
      {"version 0.5", Header(0x00000500, 1, 0), false},
      {"id bound 0", Header(0x00010500, 0, 0), false},
      {"id bound 0x400000", Header(0x00010500, 0x400000, 0), true},
      {"id bound 0x400001", Header(0x00010500, 0x400001, 0), false},
      {"schema 1", Header(0x00010500, 1, 1), false},
      {"instruction of zero words", [&] { auto w = Header(0x00010500, 1, 0); w.push_back(0); return w; }(), false},
      {"last instruction one word past the end",
       [&] { auto w = Header(0x00010500, 1, 0); w.push_back(3u << 16); w.push_back(0); return w; }(), false},
      {"last instruction ends exactly",
       [&] { auto w = Header(0x00010500, 1, 0); w.push_back(2u << 16); w.push_back(0); return w; }(), true},
  };
  // The two length cases differ by one: both modules have 7 words. An instruction at word 5 that
  // claims 3 words would end at 8 and is refused, while one that claims 2 ends at 7 and is
  // accepted.
  for (const Case& c : cases) EXPECT_EQ(Valid(c.words), c.valid) << c.what;
  std::vector<uint32_t> big = Header(0x00010500, 1, 0);
  // Filling up with one-word instructions keeps the walk correct at any size, so only the size
  // limit can decide. The five header words count towards the 0x400000.
  big.resize(0x400000, nop);
  EXPECT_TRUE(Valid(big)) << "0x400000 words";
  big.push_back(nop);
  EXPECT_FALSE(Valid(big)) << "0x400001 words";
  // An empty range is shorter than a header and must be refused before any word is read.
  EXPECT_FALSE(gpu::IsValidSpirv(nullptr, nullptr));
}

TEST(ShaderCacheKey, ChainsEntryStageSchemeModuleAndText) {
  const std::string text = "float4 main() : SV_Target { return 1; }\n";
  // Hashed as 31 characters, without the terminating zero. The string is spelled out here so that
  // changing the scheme, and with it every key, also needs a change to this test.
  static const char kScheme[] = "descriptor-shifts-v3-core-spirv";
  // The module names its record version, its compiler libraries and options.
  const std::string& identity = gpu::ShaderCompilerIdentity();
  // Only parts of the identity are compared, so the text between them, such as library versions,
  // may differ. Since the identity is hashed into the key, another compiler module gives every
  // shader a new key.
  for (const char* part : {"libkestrel-shaderc record 2", "glslang ", "SPIRV-Tools", "vulkan 1.2", "spir-v 1.5",
                           "optimise for performance", "bindings b0 t2 s6"})
    EXPECT_NE(identity.find(part), std::string::npos) << part << " in " << identity;
  // Each hash is the seed of the next, so the order is part of the key: entry name seeded by the
  // stage, then scheme, identity and shader text. Files stored under the old keys are no longer
  // found if a link moves.
  for (bool pixel : {false, true}) {
    uint64_t h = gpu::HashBytes("main", 4, pixel ? 0x7073 : 0x7673);
    h = gpu::HashBytes(kScheme, 31, h);
    h = gpu::HashBytes(identity.data(), identity.size(), h);
    EXPECT_EQ(gpu::ShaderCacheKey(text, "main", pixel), gpu::HashBytes(text.data(), text.size(), h));
  }
  EXPECT_NE(gpu::ShaderCacheKey(text, "main", false), gpu::ShaderCacheKey(text, "main", true));
  EXPECT_NE(gpu::ShaderCacheKey(text, "main", true), gpu::ShaderCacheKey(text, "psmain", true));
  EXPECT_NE(gpu::ShaderCacheKey(text, "main", true), gpu::ShaderCacheKey(text + " ", "main", true));
}

// The name has a fixed width: key 1 is padded with fifteen zeros. The stage stands in the name as
// well as in the key's seed.
TEST(ShaderCachePath, SixteenLowerCaseDigitsAndTheStage) {
  EXPECT_EQ(gpu::ShaderCachePath("/c", 0x1, false), fs::path("/c/0000000000000001.vs.spv"));
  EXPECT_EQ(gpu::ShaderCachePath("/c", 0xABCDEF0123456789ull, true), fs::path("/c/abcdef0123456789.ps.spv"));
}

// Replacement works byte by byte, so one two-byte UTF-8 letter becomes two underscores. Both
// slashes are replaced too, which keeps the id a single folder below the base: a/b c gives a_b_c
// and not a nested folder.
TEST(ShaderCacheDir, GpuIdKeepsOnlyPlainCharacters) {
  struct Case {
    const char* id;
    const char* folder;
  } cases[] = {
      {"10005-0000-drv0.0.1-76616c2d", "10005-0000-drv0.0.1-76616c2d"},
      {"Az09-._", "Az09-._"},
      {"a/b c", "a_b_c"},
      {"..\\x", ".._x"},
      {"\xc3\xbc", "__"},
  };
  // The folder setting belongs to the process, so the old value is kept for the tests that run
  // later.
  const fs::path before = gpu::ShaderCacheDir();
  for (const Case& c : cases) {
    gpu::SetShaderCacheDir("/base", c.id);
    EXPECT_EQ(gpu::ShaderCacheDir(), fs::path("/base") / c.folder) << c.id;
  }
  // Splitting the old path into parent and last part gives back the two arguments. The last part
  // has been through the replacement already, and a second pass changes nothing in it.
  gpu::SetShaderCacheDir(before.parent_path(), before.filename().string());
}

TEST(CompileHlsl, ReferenceTextsGiveSpirv15WithTheBackEndsBindings) {
  std::vector<uint32_t> words;
  std::string error;
  ASSERT_TRUE(gpu::CompileHlsl(lab::BindingProbePixelShader(), "main", true, words, &error)) << error;
  spirvtest::Module m = spirvtest::Reflect(words);
  EXPECT_EQ(m.version, 0x00010500u);
  // Two blocks, four images and four samplers make ten. The count is asserted before the lookups
  // by binding number that follow.
  ASSERT_EQ(m.byBinding.size(), 10u);
  // b0, b1: uniform blocks VC (one member) and DC (twenty members).
  for (uint32_t b : {0u, 1u}) {
    EXPECT_EQ(m.byBinding[b].kind, Resource::Kind::Block) << b;
    // Storage class 2 is Uniform in SPIR-V, which together with the Block kind means a uniform
    // buffer.
    EXPECT_EQ(m.byBinding[b].storageClass, 2u) << b;
  }
  EXPECT_EQ(m.byBinding[0].memberOffsets, std::vector<uint32_t>({0}));
  // t0-t3 at 2-5 in declaration order (2D, 2D, 3D, cube), s0-s3 at 6-9.
  const uint32_t dims[4] = {1, 1, 2, 3};
  // The three register types share one set of binding numbers through fixed shifts: texture n sits
  // at 2 + n and sampler n at 6 + n. For t3 that is binding 5 with image dimension 3, a cube, and
  // for s3 binding 9.
  for (uint32_t t = 0; t < 4; ++t) {
    EXPECT_EQ(m.byBinding[2 + t].kind, Resource::Kind::Image) << t;
    EXPECT_EQ(m.byBinding[2 + t].imageDim, dims[t]) << t;
    EXPECT_EQ(m.byBinding[6 + t].kind, Resource::Kind::Sampler) << t;
  }
}

// Code that fills the constants addresses them by register, so a member that grows or moves in the
// HLSL would silently shift everything behind it. Comparing the whole offset list catches that.
TEST(CompileHlsl, DrawConstantsLandOnTheirRegisters) {
  std::vector<uint32_t> words;
  std::string error;
  ASSERT_TRUE(gpu::CompileHlsl(lab::BindingProbePixelShader(), "main", true, words, &error)) << error;
  spirvtest::Module m = spirvtest::Reflect(words);
  // surf fogp fogcolor misc pc tfactor texsize bumpmat bumplum wvp ext spread
  // wv wvn tm mat amb lt uvrect, as float4 registers.
  const uint32_t registers[] = {0, 1, 2, 3, 4, 22, 23, 27, 31, 35, 39, 40, 44, 48, 52, 68, 73, 74, 130};
  std::vector<uint32_t> expected;
  // A float4 register is 16 bytes. The member after pc starts at register 22, byte 352, so pc
  // takes the 18 registers from 4 to 21.
  for (uint32_t r : registers) expected.push_back(r * 16);
  EXPECT_EQ(m.byBinding[1].memberOffsets, expected);
}

TEST(CompileHlsl, VertexAndPixelStagesOfTheReferencePair) {
  std::vector<uint32_t> vs, ps;
  std::string error;
  ASSERT_TRUE(gpu::CompileHlsl(lab::ReferenceVertexShader(), "main", false, vs, &error)) << error;
  ASSERT_TRUE(gpu::CompileHlsl(lab::ReferencePixelShader(), "main", true, ps, &error)) << error;
  ASSERT_TRUE(gpu::CompileHlsl(lab::TypicalCombinerPixelShader(), "main", true, ps, &error)) << error;
  // The second pixel compile overwrote ps, so the module examined here is the typical combiner
  // shader. The reference pixel shader is only checked for compiling.
  spirvtest::Module m = spirvtest::Reflect(ps);
  // By the binding shifts, tex2 is 2 + 2 = 4, tex3 is 2 + 3 = 5 and smp3 is 6 + 3 = 9. Depth
  // textures and comparison samplers use the same numbering as ordinary ones.
  EXPECT_EQ(m.byBinding[4].imageDim, 3u) << "TextureCube tex2";
  EXPECT_EQ(m.byBinding[5].imageDim, 1u) << "Texture2D<float> tex3";
  EXPECT_EQ(m.byBinding[9].kind, Resource::Kind::Sampler) << "SamplerComparisonState smp3";
  EXPECT_EQ(gpu::ShaderCompilerStatus(), "shaderc");
}

TEST(CompileHlsl, FailureIsRememberedUntilDropped) {
  const std::string bad = Unique("float4 main() : SV_Target { return undefined_thing; }\n");
  std::vector<uint32_t> words;
  std::string error;
  // The run counter covers the whole process and earlier tests have raised it, so only differences
  // from this value mean anything.
  const uint64_t runs = gpu::ShaderCompilerRuns();
  EXPECT_FALSE(gpu::CompileHlsl(bad, "main", true, words, &error));
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(error.rfind("shaderc: ", 0), 0u) << error;
  EXPECT_NE(error.find("undefined_thing"), std::string::npos) << error;
  EXPECT_EQ(error.back(), '\n');

  // A marker text shows whether the second call writes to the string. A remembered failure returns
  // false and leaves it alone, so a caller gets the message from the first attempt only.
  error = "untouched";
  EXPECT_FALSE(gpu::CompileHlsl(bad, "main", true, words, &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 1) << "a remembered failure does not compile again";

  // Dropping the entry removes the remembered failure, and the next call compiles again. The
  // counter rises by one although that compile fails too, and a null error pointer is accepted.
  gpu::DropShaderCacheEntry(bad, "main", true);
  EXPECT_FALSE(gpu::CompileHlsl(bad, "main", true, words, nullptr));
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 2);
}

TEST(CompileHlsl, MemoryHitsDoNotCompileAgain) {
  const std::string text = Unique(kTinyPixelShader);
  std::vector<uint32_t> first, second;
  ASSERT_TRUE(gpu::CompileHlsl(text, "main", true, first, nullptr));
  const uint64_t runs = gpu::ShaderCompilerRuns();
  ASSERT_TRUE(gpu::CompileHlsl(text, "main", true, second, nullptr));
  // Equal words alone would not prove a memory hit, since a second compile could give the same
  // result. The unchanged run counter does.
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs);
  EXPECT_EQ(first, second);
}

// The disk cache: its folder is process-wide, so each test sets its own.
class ShaderDiskCache : public ::testing::Test {
 protected:
  // Sets the folder without creating it; the first write does that. Memory entries survive from
  // test to test, so the tests still need Unique texts to reach the disk.
  void SetUp() override { gpu::SetShaderCacheDir(dir_.path(), "gpu-id"); }
  // Runs before the fixture and its temporary folder are destroyed, so later compiles do not use a
  // path that is gone.
  void TearDown() override { gpu::SetShaderCacheDir("", ""); }  // back to memory only
  // Must name the same folder as SetUp. The id has only characters that the folder rule keeps, so
  // it is used unchanged.
  fs::path Folder() const { return dir_.path() / "gpu-id"; }
  // Assumes the entry point main. A test that compiles with another entry name would look for the
  // wrong file.
  fs::path PathOf(const std::string& text, bool pixel) const {
    return gpu::ShaderCachePath(Folder(), gpu::ShaderCacheKey(text, "main", pixel), pixel);
  }
  // Creates the folder because a test may plant a file before anything was compiled. The stream is
  // a temporary that closes at the end of the statement, so the file is complete before the cache
  // reads it.
  static void Write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A tail shorter than four bytes is dropped by the division.
  static std::vector<uint32_t> ReadWords(const fs::path& path) {
    std::string bytes = testsupport::ReadText(path);
    std::vector<uint32_t> w(bytes.size() / 4);
    std::memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
  }
  testsupport::TempDir dir_;
};

TEST_F(ShaderDiskCache, CompiledShadersAreWrittenOnePerStage) {
  // The same text and entry as both stages: two keys and two files.
  const std::string text = Unique("float4 main(float4 p : TEXCOORD0) : TEXCOORD0 { return p; }\n");
  std::vector<uint32_t> vs, ps;
  ASSERT_TRUE(gpu::CompileHlsl(text, "main", false, vs, nullptr));
  ASSERT_TRUE(gpu::CompileHlsl(text, "main", true, ps, nullptr));
  // The file holds exactly the words the caller received, with nothing added before or after them.
  EXPECT_EQ(ReadWords(PathOf(text, false)), vs);
  EXPECT_EQ(ReadWords(PathOf(text, true)), ps);
  EXPECT_NE(vs, ps);
  int files = 0;
  // Each regular file adds one, so a leftover temporary file would raise the count above two.
  for (const auto& e : fs::directory_iterator(Folder())) files += e.is_regular_file();
  EXPECT_EQ(files, 2) << "no temporary file stays behind";
}

// A real module from the compiler, with `count` OpNops inside its first
// block (where the validator allows them).
std::vector<uint32_t> RealModule(size_t nops = 0) {
  std::vector<uint32_t> words;
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(gpu::CompileHlsl(Unique(kTinyPixelShader), "main", true, words, nullptr));
  // Word 5 is the first instruction after the header. Adding each instruction's length leads to
  // the next one, until opcode 248, the label that opens the first block.
  size_t at = 5;
  while (at < words.size() && (words[at] & 0xFFFF) != 248) at += words[at] >> 16;  // OpLabel
  at += words[at] >> 16;
  // OpNop has no ids or operands, so the id bound stays right and the module grows by exactly one
  // word for each one inserted.
  words.insert(words.begin() + std::ptrdiff_t(at), nops, 1u << 16);
  return words;
}

TEST_F(ShaderDiskCache, FileRules) {
  const uint32_t nop = 1u << 16;
  // Pads a bare header with OpNops up to the given number of words. Six words are 24 bytes, which
  // the 22-byte case cuts to a size that is no multiple of four.
  auto module = [&](uint32_t version, size_t words) {
    std::vector<uint32_t> w = Header(version, 1, 0);
    w.resize(words, nop);
    return Bytes(w);
  };
  // Its size is the base for the two limit cases: 4u << 20 words are 16 MiB, less the module's own
  // words. That needs every RealModule to have the same length, which holds as their texts differ
  // only in the trailing comment.
  const std::vector<uint32_t> real = RealModule();
  // Changes only the version word of a valid module, so nothing else can be the reason for
  // refusal. SPIR-V 1.6 passes IsValidSpirv but is still refused as a cache file.
  auto version = [&](uint32_t v) {
    std::vector<uint32_t> w = real;
    w[1] = v;
    return Bytes(w);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"a module of the compiler", Bytes(real), true},
      {"exactly 16 MiB", Bytes(RealModule((4u << 20) - real.size())), true},
      {"16 MiB and one word", Bytes(RealModule((4u << 20) + 1 - real.size())), false},
      {"16 bytes", std::vector<uint8_t>(16, 0), false},
      {"22 bytes", [&] { auto b = module(0x00010500, 6); b.resize(22); return b; }(), false},
      // Well formed, but not valid SPIR-V for the back end's Vulkan 1.2.
      {"an undefined id", [&] { auto w = real; EXPECT_TRUE(spirvtest::SpoilWithUndefinedId(w)); return Bytes(w); }(),
       false},
      {"header and OpNops only", module(0x00010500, 8), false},
      {"SPIR-V 1.6", version(0x00010600), false},
      {"SPIR-V 1.7", version(0x00010700), false},
      {"SPIR-V 2.0", version(0x00020000), false},
      {"last instruction runs one word past the end",
       [&] { auto w = Header(0x00010500, 1, 0); w.push_back(2u << 16); return Bytes(w); }(), false},
      {"empty", {}, false},
  };
  testlog::Capture log;
  for (const Case& c : cases) {
    // A fresh text for each case means memory holds nothing for it and the planted file is the
    // only way around a compile. It also gives each case its own path, so one log capture can
    // serve them all.
    const std::string text = Unique(kTinyPixelShader);
    const fs::path path = PathOf(text, true);
    Write(path, c.bytes);
    const uint64_t runs = gpu::ShaderCompilerRuns();
    std::vector<uint32_t> words;
    ASSERT_TRUE(gpu::CompileHlsl(text, "main", true, words, nullptr)) << c.what;
    const bool logged = log.HasSubstring("shaderc: cache file " + path.string() + " refused (");
    if (c.accepted) {
      EXPECT_EQ(gpu::ShaderCompilerRuns(), runs) << c.what << ": taken from the file";
      EXPECT_EQ(Bytes(words), c.bytes) << c.what;
      EXPECT_FALSE(logged) << c.what;
    } else {
      // A refused file costs one compile but never fails the call: the new module is returned and
      // written over the bad file, so the next process finds a good one.
      EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 1) << c.what << ": compiled afresh";
      EXPECT_EQ(words[1], 0x00010500u) << c.what;
      EXPECT_EQ(ReadWords(path), words) << c.what << ": the refused file was replaced";
      EXPECT_TRUE(logged) << c.what << "\n" << log.Dump();
    }
  }
  EXPECT_TRUE(log.HasSubstring("refused (ID ")) << "the validator's reason for the undefined id\n" << log.Dump();
}

// Valid SPIR-V is not enough: the file must hold the stage and the entry
// point its name and key stand for, or no pipeline could be made from it.
TEST_F(ShaderDiskCache, AModuleOfAnotherStageOrEntryIsRefused) {
  const std::string vertexText = Unique("float4 main(float4 p : POSITION) : SV_Position { return p; }\n");
  std::vector<uint32_t> vertex, pixel;
  ASSERT_TRUE(gpu::CompileHlsl(vertexText, "main", false, vertex, nullptr));
  ASSERT_TRUE(gpu::CompileHlsl(Unique(kTinyPixelShader), "main", true, pixel, nullptr));
  // The pixel module with its entry point renamed "mair" (same length).
  std::vector<uint32_t> renamed = pixel;
  bool found = false;
  // Walks the instructions from word 5 and stops at the first entry point. Its name starts at the
  // fourth word, after length and opcode, execution model and id.
  for (size_t at = 5; at < renamed.size() && !found; at += renamed[at] >> 16)
    if ((renamed[at] & 0xFFFF) == 15) {  // OpEntryPoint model id "name" ...
      char* name = reinterpret_cast<char*>(&renamed[at + 3]);
      ASSERT_EQ(std::string(name), "main");
      // The four letters fill one word and the terminating zero lies in the next, so changing the
      // last letter leaves the instruction's length and the rest of the module as they were.
      name[3] = 'r';
      found = true;
    }
  ASSERT_TRUE(found);
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool pixelKey;
    const char* reason;
  } cases[] = {
      {"a vertex module in a pixel shader's file", vertex, true,
       "refused (a vertex shader with the entry point \"main\", not a pixel shader with the entry point \"main\")"},
      {"a pixel module in a vertex shader's file", pixel, false,
       "refused (a pixel shader with the entry point \"main\", not a vertex shader with the entry point \"main\")"},
      {"an entry point of another name", renamed, true,
       "refused (a pixel shader with the entry point \"mair\", not a pixel shader with the entry point \"main\")"},
  };
  testlog::Capture log;
  for (const Case& c : cases) {
    // The text must compile for the stage of the key, because the refused file is followed by a
    // real compile of it.
    const std::string text = Unique(c.pixelKey ? kTinyPixelShader : "float4 main(float4 p : POSITION) : SV_Position { return p; }\n");
    const fs::path path = PathOf(text, c.pixelKey);
    Write(path, Bytes(c.words));
    const uint64_t runs = gpu::ShaderCompilerRuns();
    std::vector<uint32_t> words;
    ASSERT_TRUE(gpu::CompileHlsl(text, "main", c.pixelKey, words, nullptr)) << c.what;
    EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 1) << c.what << ": compiled afresh";
    // The planted modules are well formed, so a successful return alone would not show that they
    // were refused. The result must also differ from them.
    EXPECT_NE(words, c.words) << c.what;
    EXPECT_EQ(ReadWords(path), words) << c.what << ": the refused file was replaced";
    EXPECT_TRUE(log.HasSubstring("shaderc: cache file " + path.string() + " " + c.reason)) << c.what << "\n"
                                                                                            << log.Dump();
  }
}

TEST_F(ShaderDiskCache, DroppingDeletesTheFileAndCompilesAgain) {
  const std::string text = Unique(kTinyPixelShader);
  std::vector<uint32_t> words;
  ASSERT_TRUE(gpu::CompileHlsl(text, "main", true, words, nullptr));
  ASSERT_TRUE(fs::exists(PathOf(text, true)));
  // Both copies have to go. If the file or the memory entry stayed, the compile below would be
  // answered without raising the run counter.
  gpu::DropShaderCacheEntry(text, "main", true);
  EXPECT_FALSE(fs::exists(PathOf(text, true)));
  gpu::DropShaderCacheEntry(text, "main", true);  // a missing file is no error
  const uint64_t runs = gpu::ShaderCompilerRuns();
  ASSERT_TRUE(gpu::CompileHlsl(text, "main", true, words, nullptr));
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 1);
  EXPECT_EQ(ReadWords(PathOf(text, true)), words);
}

TEST_F(ShaderDiskCache, FailuresWriteNoFile) {
  const std::string bad = Unique("float4 main() : SV_Target { return nope; }\n");
  std::vector<uint32_t> words;
  EXPECT_FALSE(gpu::CompileHlsl(bad, "main", true, words, nullptr));
  // The failure is not stored at the key's path, so no later process can load it from there.
  EXPECT_FALSE(fs::exists(PathOf(bad, true)));
}

TEST_F(ShaderDiskCache, AnUnwritableFolderStillReturnsTheShader) {
  // The cache folder's place is taken by a file: nothing can be written.
  testsupport::WriteText(Folder(), "not a folder");
  std::vector<uint32_t> words;
  // Writing to disk is an extra: when the folder cannot be made, the compiled words are still
  // returned and the call succeeds.
  EXPECT_TRUE(gpu::CompileHlsl(Unique(kTinyPixelShader), "main", true, words, nullptr));
  EXPECT_TRUE(Valid(words));
}

}  // namespace
