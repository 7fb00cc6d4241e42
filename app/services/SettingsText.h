#pragma once
// The bounds a settings file must keep before the TOML parser sees it. The
// parser and the tables it builds recurse once per level of nesting, so a
// file that nests thousands of levels deep (a dotted key or table header of
// thousands of parts) would overflow the stack on every start. Such a file,
// and one too large to be a settings file, takes the bad-file path instead:
// logged, kept as a backup, defaults applied.
#include <cstddef>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace app {

// Largest settings file handed to the parser (1 MiB; the saved form of every
// setting is well under 4 KiB).
inline constexpr size_t kMaxSettingsFileBytes = size_t(1) << 20;

// Deepest nesting of tables and arrays a settings file may build.
inline constexpr int kMaxSettingsNesting = 64;

// An upper bound of the nesting the parser would build from text: the tables
// a dotted key or a table header creates, plus open arrays and inline tables,
// with strings and comments skipped as TOML reads them. Linear in the text;
// it stops counting once the result exceeds stopAbove.
int TomlNestingDepth(std::string_view text, int stopAbove = kMaxSettingsNesting);

// Parses settings text within the bounds above. False with a one-line reason
// ("line 3: ..." for a parse error) when the text is too large, nests too
// deeply or does not parse; out is then empty.
bool ParseSettingsText(const std::string& text, const std::string& source, toml::table& out,
                       std::string& reason);

}  // namespace app
