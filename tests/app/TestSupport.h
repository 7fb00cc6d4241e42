#pragma once
// Small fixtures shared by the shell's tests: unique temporary folders, whole
// file reads and writes, and running a program as a child process.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under base (default: the system temp folder), removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);
std::vector<std::string> Lines(const std::string& text);

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string stderr_text;
};

// Runs program with args in working directory cwd (stdout discarded) and waits.
RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd);

// Hard-links file into dir (same file system) or copies it; returns the new path.
std::filesystem::path PlaceCopy(const std::filesystem::path& file, const std::filesystem::path& dir);

}  // namespace testsupport
