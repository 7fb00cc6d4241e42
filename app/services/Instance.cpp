#include "app/services/Instance.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace app {
namespace {
int g_argc = 0;
char** g_argv = nullptr;
}  // namespace

void SetCommandLine(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

int ArgumentCount() { return g_argc; }
char** ArgumentVector() { return g_argv; }

int ParseInstanceArgument(int argc, char** argv) {
  static const char kPrefix[] = "--instance";
  const size_t prefix = sizeof(kPrefix) - 1;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg || std::strncmp(arg, kPrefix, prefix) != 0) continue;
    const char* text = nullptr;
    if (arg[prefix] == '\0') {
      text = i + 1 < argc ? argv[i + 1] : nullptr;
      if (!text) return 0;
    } else if (arg[prefix] == '=') {
      text = arg + prefix + 1;
    } else if (std::isdigit(static_cast<unsigned char>(arg[prefix]))) {
      text = arg + prefix;
    } else {
      continue;  // "--instanceabc" is some other argument
    }
    // atoi's rules without its overflow: sign, then leading digits.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) value = std::min(value * 10 + (*p - '0'), 1000L);
    if (negative) value = -value;
    return value <= 0 ? 0 : int(std::min(value, 8L));
  }
  return 0;
}

int InstanceNumber() {
  static const int number = ParseInstanceArgument(g_argc, g_argv);
  return number;
}

bool IsRelaunched(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strstr(argv[i], "--relaunched")) return true;
  return false;
}

}  // namespace app
