/*
 * Tries locale names in order and keeps the first whose reported codeset is UTF-8.
 */
#include "platform/Locale.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <initializer_list>

namespace platform {

bool UseUtf8CharacterSet() {
  for (const char* name : {"C.UTF-8", "C.utf8", ""}) {
    if (!std::setlocale(LC_CTYPE, name)) continue;
    const char* codeset = nl_langinfo(CODESET);
    if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0))
      return true;
  }
  // A locale that failed the codeset test is still set here, so it is undone.
  std::setlocale(LC_CTYPE, "C");
  return false;
}

}  // namespace platform
