// gpu::AppendFormat sizes its result: no length cuts the text.
#include <gtest/gtest.h>

#include <string>

#include "gpu/shaders/AppendFormat.h"

namespace {

TEST(AppendFormat, NeverCutsWhateverTheLength) {
  for (size_t length : {0u, 1u, 700u, 1022u, 1023u, 1024u, 1025u, 4096u, 100000u}) {
    const std::string body(length, 'r');
    const std::string text = gpu::AppendFormat("    %s = saturate(%s);\n", body.c_str(), "outc");
    EXPECT_EQ(text, "    " + body + " = saturate(outc);\n") << length;
  }
}

TEST(AppendFormat, FormatsLikePrintf) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {gpu::AppendFormat("%s tex%d : register(t%d);", "Texture2D", 3, 3), "Texture2D tex3 : register(t3);"},
      {gpu::AppendFormat("c[clamp(a0 + %u, 0, 191)]", 10u), "c[clamp(a0 + 10, 0, 191)]"},
      {gpu::AppendFormat("%016llx.%s.spv", 0xABCull, "vs"), "0000000000000abc.vs.spv"},
      {gpu::AppendFormat("%.1f%%", 2.5), "2.5%"},
      {gpu::AppendFormat("no arguments"), "no arguments"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AppendFormat, ManyArgumentsPastTheShortBuffer) {
  // A long line built from many pieces: the second pass must see the same
  // arguments as the first.
  std::string piece(300, 'x');
  std::string text = gpu::AppendFormat("%s|%d|%s|%d|%s|%d|%s", piece.c_str(), 1, piece.c_str(), 2, piece.c_str(), 3,
                                       piece.c_str());
  EXPECT_EQ(text, piece + "|1|" + piece + "|2|" + piece + "|3|" + piece);
}

}  // namespace
