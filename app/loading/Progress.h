#pragma once
// The progress of guest preparation, shared by the preparation task and its
// compile jobs (writers) and the main thread (reader, and the only writer of
// `cancel`). `error` is written by the task only when it fails and read only
// after the task has finished, which orders the two.
#include <atomic>
#include <cstdint>
#include <string>

struct SDL_Surface;

namespace app {

enum PrepareStage : int32_t { Checking = 0, Translating = 1, Compiling = 2, Linking = 3, Starting = 4 };

struct Progress {
  std::atomic<int32_t> stage{Checking};
  std::atomic<bool> cancel{false};  // set once, never cleared
  std::atomic<uint32_t> done{0};    // translation units compiled
  std::atomic<uint32_t> total{0};   // translation units to compile
  std::atomic<bool> buildLogRefused{false};  // the build log could not be opened; said once
  std::string error;
};

// The window's text for a stage ("Checking game disc..." ...); "" out of range.
const char* PrepareStageText(int32_t stage);

struct Rgb {
  uint8_t r, g, b;
};

// The preparation window's picture on a 560x184 surface: panel, banner, the
// stage (or cancelling) text, the compile bar and counter at stage 2, the hint.
void DrawPreparationWindow(SDL_Surface* surface, const Progress& progress);

// 8x8 bitmap text from x 32: glyphs for characters 33-126, every byte advances
// 8 * scale pixels.
void DrawBitmapText(SDL_Surface* surface, int y, const char* text, size_t length, int scale, Rgb colour);

// The same glyphs spaced by their inked width: each takes its inked columns
// plus one empty column, a space (or any character without a glyph) half a
// cell. For a line that does not fit in monospace at its scale.
void DrawProportionalText(SDL_Surface* surface, int y, const char* text, size_t length, int scale, Rgb colour);
int ProportionalTextWidth(const char* text, size_t length, int scale);

// The banner between the panel's inner margins (x 32 to 528): monospace at
// scale 2 when it fits, else proportional at scale 2, else monospace at
// scale 1.
void DrawBannerText(SDL_Surface* surface, int y, const char* text, size_t length, Rgb colour);

// The 8 rows of the glyph of c (33-126), bit k is column k from the left; null
// for other characters.
const uint8_t* GlyphRows(unsigned char c);

}  // namespace app
