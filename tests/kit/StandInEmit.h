#pragma once
// The stand-in translator's C++ writer.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kit {

struct FunctionSpec {
  uint32_t address = 0;
  std::vector<std::string> ops;
  std::vector<uint32_t> resumes;
};

struct TitleCode {
  uint32_t low = 0, high = 0, entry = 0, thunk = 0;
  std::vector<FunctionSpec> functions;
  std::set<std::string> omitImports;
  int partitions = 2;
  std::string bind = "ok", probe = "rethrow";
  bool brokenPartition = false, undefinedSymbol = false, noPartitions = false, foreignFiles = false;
  std::string makeDirectory;
};

// The 70 exports the host looks up, in its import-table order.
const std::vector<std::string>& ImportNames();

bool EmitTitle(const TitleCode& code, const std::string& outDir, std::string& error);

}  // namespace kit
