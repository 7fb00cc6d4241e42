#pragma once
// The character set the process hands to libraries that convert text by the
// locale (Xlib's window titles): the program's texts are UTF-8.

namespace platform {

// Sets LC_CTYPE (only: numbers keep the C locale's decimal point) to a UTF-8
// locale: "C.UTF-8", else the environment's when that is UTF-8. False when
// none is available (window titles then lose their non-ASCII characters).
bool UseUtf8CharacterSet();

}  // namespace platform
