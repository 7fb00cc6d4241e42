// A tool that only behaves: tests put a copy of it where the runtime expects a
// compiler or a translator, and describe what it should do in a file named
// like the copy plus ".cfg" (lines "key=value"):
//   argv_dump=<file>        append argv, the working folder and what stdin is
//   stdout=<text>, stderr=<text>
//   pid_dir=<folder>        write "<pid>.tool" there, and "<pid>.grandchild"
//   grandchild_sleep_ms=<n> start a child that sleeps n ms
//   sleep_ms=<n>, exit_code=<n>
//   trace=<file>            append "start" and "end" lines around the sleep
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 125;
  self[n] = 0;
  // Descriptors beyond the standard three would be leaks from the runtime.
  int inherited = 0;
  for (int fd = 3; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++inherited;
  std::map<std::string, std::string> cfg;
  {
    std::ifstream in(std::string(self) + ".cfg");
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) cfg[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto number = [&](const char* key) { return cfg.count(key) ? std::atoll(cfg[key].c_str()) : 0LL; };

  if (cfg.count("argv_dump")) {
    std::ofstream out(cfg["argv_dump"], std::ios::app);
    for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    char cwd[PATH_MAX];
    out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    struct stat st{}, devnull{};
    bool isNull = fstat(0, &st) == 0 && stat("/dev/null", &devnull) == 0 && st.st_rdev == devnull.st_rdev &&
                  S_ISCHR(st.st_mode);
    out << "stdin=" << (isNull ? "null" : "other") << "\n";
    out << "extra_fds=" << inherited << "\n";
  }
  std::cout << cfg["stdout"] << std::flush;
  std::cerr << cfg["stderr"] << std::flush;
  if (cfg.count("pid_dir")) std::ofstream(cfg["pid_dir"] + "/" + std::to_string(getpid()) + ".tool") << getpid();
  if (long long ms = number("grandchild_sleep_ms"); ms > 0) {
    pid_t pid = fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      _exit(0);
    }
    if (cfg.count("pid_dir"))
      std::ofstream(cfg["pid_dir"] + "/" + std::to_string(pid) + ".grandchild") << pid;
  }
  auto trace = [&](const char* what) {
    if (cfg.count("trace")) std::ofstream(cfg["trace"], std::ios::app) << what << "\n";
  };
  trace("start");
  if (long long ms = number("sleep_ms"); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  trace("end");
  return int(number("exit_code"));
}
