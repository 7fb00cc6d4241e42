/*
 * Gives tests throwaway folders, whole-file text access and a way to run a program and see how it
 * ended. RunProgram ties these together: it makes a TempDir, has the child write stderr to a file
 * there, waits for the child, then reads the file back with ReadText before the folder goes.
 */
#include "tests/app/TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(const fs::path& base) {
  // The process id separates test programs running side by side and the counter separates objects
  // within one, so no two live folders share a name.
  static std::atomic<int> counter{0};
  path_ = base / ("kestrel-test-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
  // An earlier process with the same id may have left a folder of this name behind.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args,
                     const fs::path& cwd) {
  TempDir scratch;
  const std::string err_path = (scratch / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A file, unlike a pipe nobody drains, cannot fill up and block the child while the parent
  // waits.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of `all`, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  // A child ended by a signal has no exit status and gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.stderr_text = ReadText(err_path);
  return result;
}

fs::path PlaceCopy(const fs::path& file, const fs::path& dir) {
  fs::path target = dir / file.filename();
  std::error_code ec;
  // A link shares its contents with the original, so writing to the result in place would change
  // both. Linking fails across file systems or when the target exists; the copy then takes over.
  fs::create_hard_link(file, target, ec);
  if (ec) fs::copy_file(file, target, fs::copy_options::overwrite_existing);
  return target;
}

}  // namespace testsupport
