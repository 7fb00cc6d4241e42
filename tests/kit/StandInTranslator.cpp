// A stand-in for the title translator, for the synthetic test title only. It
// is called as the real one is:
//   xbe_vantor <config/game.toml> <default.xbe> <output folder> --xdk <xdk folder>
// and writes x86_func_mapping.cpp and x86_vantor.<n>.cpp into the output
// folder: C++ for each function the configuration describes (a small list of
// operations per function, in place of decoded x86), the 70 functions the host
// imports, and the binding tables. Switches under [process] and [module] make
// the broken runs and broken modules that tests need.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <toml++/toml.h>

#include "tests/kit/KitSha1.h"
#include "tests/kit/StandInEmit.h"

namespace fs = std::filesystem;

namespace {

int Fail(int code, const std::string& message) {
  std::cerr << "xbe_vantor: " << message << "\n";
  return code;
}

uint32_t Le32(const std::string& b, size_t o) {
  if (o + 4 > b.size()) return 0;
  return uint32_t(uint8_t(b[o])) | uint32_t(uint8_t(b[o + 1])) << 8 | uint32_t(uint8_t(b[o + 2])) << 16 |
         uint32_t(uint8_t(b[o + 3])) << 24;
}

// Starts a grandchild that only sleeps, so tests can see that a cancel ends
// everything the tool started.
void StartSleepingGrandchild(int64_t ms, const std::string& pidFile) {
  pid_t pid = fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    _exit(0);
  }
  if (!pidFile.empty()) std::ofstream(pidFile) << pid << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[4]) != "--xdk")
    return Fail(2, "usage: xbe_vantor <config> <xbe> <out> --xdk <xdk>");
  const std::string configPath = argv[1], xbePath = argv[2], outDir = argv[3], xdkDir = argv[5];
  toml::table config;
  try {
    config = toml::parse_file(configPath);
  } catch (const toml::parse_error& e) {
    return Fail(2, std::string("cannot read ") + configPath + ": " + std::string(e.description()));
  }
  const toml::table* process = config["process"].as_table();
  auto processValue = [&](const char* key, auto fallback) {
    return process ? (*process)[key].value_or(fallback) : fallback;
  };
  if (std::string dump = processValue("argv_dump", std::string()); !dump.empty()) {
    std::ofstream out(dump);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out << "cwd=" << fs::current_path().string() << "\n";
  }
  std::cout << processValue("stdout", std::string()) << std::flush;
  std::cerr << processValue("stderr", std::string()) << std::flush;
  if (std::string pidFile = processValue("pid_file", std::string()); !pidFile.empty())
    std::ofstream(pidFile) << getpid() << "\n";
  if (int64_t ms = processValue("grandchild_sleep_ms", int64_t(0)); ms > 0)
    StartSleepingGrandchild(ms, processValue("grandchild_pid_file", std::string()));
  if (int64_t ms = processValue("sleep_ms", int64_t(0)); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (int64_t code = processValue("exit_code", int64_t(0)); code != 0) return int(code);

  if (!fs::is_directory(xdkDir)) return Fail(2, "no xdk folder at " + xdkDir);
  std::string xbe;
  {
    std::ifstream in(xbePath, std::ios::binary);
    if (!in) return Fail(2, "cannot read " + xbePath);
    std::stringstream ss;
    ss << in.rdbuf();
    xbe = ss.str();
  }
  const std::string wanted = config["title"]["xbe_sha1"].value_or(std::string());
  if (!wanted.empty() && kit::Sha1Hex(xbe) != wanted)
    return Fail(3, "this configuration is for another release (sha1 " + kit::Sha1Hex(xbe) + ")");
  if (xbe.size() < 384 || xbe.compare(0, 4, "XBEH") != 0) return Fail(3, "not an XBE");

  kit::TitleCode code;
  const uint32_t base = Le32(xbe, 0x104), size = Le32(xbe, 0x10C);
  code.entry = Le32(xbe, 0x128) ^ 0xA8FC57ABu;
  code.thunk = Le32(xbe, 0x158) ^ 0x5B6D40B6u;
  if (code.entry - base >= size) {
    code.entry = Le32(xbe, 0x128) ^ 0x94859D4Bu;
    code.thunk = Le32(xbe, 0x158) ^ 0xEFB1F152u;
  }
  // The code range is the .text section's virtual range.
  const uint32_t count = Le32(xbe, 0x11C), headers = Le32(xbe, 0x120) - base;
  for (uint32_t i = 0; i < count && headers + i * 56 + 56 <= xbe.size(); ++i) {
    const size_t h = headers + size_t(i) * 56;
    const uint32_t nameOffset = Le32(xbe, h + 20) - base;
    if (nameOffset < xbe.size() && xbe.compare(nameOffset, 6, ".text\0", 6) == 0) {
      code.low = Le32(xbe, h + 4);
      code.high = code.low + Le32(xbe, h + 8);
    }
  }
  if (code.low == 0) return Fail(3, "no .text section");
  // A translation that also covers the title's library code (which the test
  // title carries no bytes for) ends its code range above .text.
  if (int64_t high = config["title"]["code_high"].value_or(int64_t(0)); high > int64_t(code.high)) code.high = uint32_t(high);
  // A translation made for another build of the title names another entry.
  if (int64_t entry = config["title"]["entry"].value_or(int64_t(0)); entry != 0) code.entry = uint32_t(entry);

  if (const toml::array* functions = config["function"].as_array()) {
    for (const toml::node& node : *functions) {
      const toml::table& t = *node.as_table();
      kit::FunctionSpec f;
      f.address = uint32_t(t["address"].value_or(int64_t(0)));
      if (const toml::array* ops = t["ops"].as_array())
        for (const toml::node& op : *ops) f.ops.push_back(op.value_or(std::string()));
      if (const toml::array* resumes = t["resume"].as_array())
        for (const toml::node& r : *resumes) f.resumes.push_back(uint32_t(r.value_or(int64_t(0))));
      if (f.address < code.low || f.address >= code.high)
        return Fail(3, "function outside .text: " + std::to_string(f.address));
      code.functions.push_back(std::move(f));
    }
  }
  if (const toml::array* omit = config["imports"]["omit"].as_array())
    for (const toml::node& n : *omit) code.omitImports.insert(n.value_or(std::string()));
  code.partitions = int(config["title"]["partitions"].value_or(int64_t(2)));
  code.bind = config["module"]["bind"].value_or(std::string("ok"));
  code.probe = config["module"]["probe"].value_or(std::string("rethrow"));
  code.brokenPartition = processValue("broken_partition", false);
  code.undefinedSymbol = processValue("undefined_symbol", false);
  code.noPartitions = processValue("no_partitions", false);
  code.foreignFiles = processValue("foreign_files", false);
  code.makeDirectory = processValue("make_directory", std::string());
  std::string error;
  if (!kit::EmitTitle(code, outDir, error)) return Fail(4, error);
  return 0;
}
