#pragma once
// printf-style formatting into a new string for the shader text generators.
#include <string>

namespace gpu {

// The formatted text, whatever its length: the result is sized to fit, never
// cut, so a long generated line cannot silently turn into broken HLSL. An
// encoding error of the format gives an empty string.
std::string AppendFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gpu
