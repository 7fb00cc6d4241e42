// Writes the synthetic test title's default.xbe and a header carrying its
// SHA-1, so the test executable accepts exactly this file, and the stand-in
// translator's configurations with that digest filled in.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/kit/KitSha1.h"
#include "tests/kit/XbeBuilder.h"

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::fprintf(stderr, "usage: %s <default.xbe> <digest header> (<config.in> <config>)...\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> xbe = kit::BuildXbe(kit::TestTitleSpec());
  std::ofstream(argv[1], std::ios::binary).write(reinterpret_cast<const char*>(xbe.data()), std::streamsize(xbe.size()));
  std::ofstream header(argv[2]);
  const std::string digest = kit::Sha1Hex(xbe.data(), xbe.size());
  header << "#pragma once\n#define KIT_TEST_XBE_SHA1 \"" << digest << "\"\n";
  bool ok = bool(header);
  // Each configuration names the release it was written for.
  for (int i = 3; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i]);
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const std::string marker = "@XBE_SHA1@";
    if (auto at = config.find(marker); at != std::string::npos) config.replace(at, marker.size(), digest);
    std::ofstream(argv[i + 1]) << config;
    ok = ok && bool(in);
  }
  return ok ? 0 : 1;
}
