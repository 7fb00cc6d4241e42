/*
 * Feeds SDL events into Dear ImGui's input state and prepares the timing, size and button state of
 * each overlay frame. ImGuiProcessEvent writes the live state and also records each press;
 * ImGuiPlatformNewFrame then uses those records so that a short tap is not lost. Both return early
 * until CreateImGuiContext has run, and again after ShutdownImGui. They share the context and the
 * press arrays under ImGuiMutex, while the renderer flag is atomic so it can be read without the
 * lock.
 */
#include "app/ImGuiSetup.h"

#include <SDL.h>
#include <imgui.h>

#include <atomic>

#include "app/Window.h"
#include "app/services/Log.h"
#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "platform/Clock.h"

namespace app {
namespace {

std::atomic<bool> g_rendererReady{false};
uint32_t g_windowId = 0;             // under ImGuiMutex
bool g_pressed[5] = {};              // buttons pressed since the last frame
bool g_buttonRelease[5] = {};        // buttons held only for a press between frames
// Keys pressed since the last frame, and keys held only for such a press; a
// tap shorter than a frame is still seen down for one frame, then released.
bool g_keyTapped[512] = {};
bool g_keyRelease[512] = {};
// Set when the context is created, so the first frame's step is measured from there and not from
// zero.
int64_t g_lastFrameNs = 0;

// Scancodes serve directly as indices into KeysDown, which is why ImGuiProcessEvent can store a
// key by its scancode without a lookup.
void MapKeys(ImGuiIO& io) {
  const struct { ImGuiKey key; SDL_Scancode code; } map[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},          {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
      {ImGuiKey_Delete, SDL_SCANCODE_DELETE},    {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
      {ImGuiKey_Space, SDL_SCANCODE_SPACE},      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},              {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},              {ImGuiKey_X, SDL_SCANCODE_X},
      {ImGuiKey_Y, SDL_SCANCODE_Y},              {ImGuiKey_Z, SDL_SCANCODE_Z},
  };
  for (const auto& m : map) io.KeyMap[m.key] = m.code;
}

// SDL numbers the middle button before the right one, Dear ImGui the other way round, so a plain
// subtraction would swap them. Callers must reject -1 before indexing the five-entry arrays.
int ButtonIndex(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    default: return -1;
  }
}

// Dear ImGui's built-in font holds ASCII and Latin-1 only, and the overlay's
// title has an en dash: the dash is merged from DejaVu Sans when the system
// has it (Debian's fonts-dejavu-core), else it shows as "?".
void AddOverlayFonts(ImGuiIO& io) {
  // Has to come first: merge mode adds its glyphs to the font added before it.
  io.Fonts->AddFontDefault();
  const char* dejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  // Opened once as a test, because Dear ImGui asserts on a font file it cannot open.
  if (SDL_RWops* probe = SDL_RWFromFile(dejaVu, "rb")) {
    SDL_RWclose(probe);
    // Inclusive first and last code point, ended by zero. Static because the atlas keeps the
    // pointer and reads it when it is built, after this function has returned.
    static const ImWchar kDash[] = {0x2013, 0x2013, 0};
    ImFontConfig merge;
    merge.MergeMode = true;
    io.Fonts->AddFontFromFileTTF(dejaVu, 13.0f, &merge, kDash);
  }
}

}  // namespace

void CreateImGuiContext(SDL_Window* window) {
  std::lock_guard<std::recursive_mutex> lock(ImGuiMutex());
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  io.BackendPlatformName = "kestrel_sdl2";
  MapKeys(io);
  AddOverlayFonts(io);
  g_windowId = window ? SDL_GetWindowID(window) : 0;
  g_lastFrameNs = platform::MonotonicNanoseconds();
}

bool ImGuiContextExists() {
  std::lock_guard<std::recursive_mutex> lock(ImGuiMutex());
  return ImGui::GetCurrentContext() != nullptr;
}

void ImGuiProcessEvent(const SDL_Event& event) {
  std::lock_guard<std::recursive_mutex> lock(ImGuiMutex());
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  switch (event.type) {
    case SDL_MOUSEMOTION:
      if (event.motion.windowID == g_windowId) io.MousePos = ImVec2(float(event.motion.x), float(event.motion.y));
      break;
    case SDL_MOUSEWHEEL:
      if (event.wheel.windowID != g_windowId) break;
      // Added up, since several wheel events can arrive before one frame consumes them.
      io.MouseWheelH += float(event.wheel.x);
      io.MouseWheel += float(event.wheel.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (event.button.windowID != g_windowId) break;
      const int index = ButtonIndex(event.button.button);
      if (index < 0) break;
      // A new press cancels a release still due from an earlier tap; otherwise the next frame
      // would lift a button that is really held.
      if (event.type == SDL_MOUSEBUTTONDOWN) g_pressed[index] = true, g_buttonRelease[index] = false;
      io.MouseDown[index] = event.type == SDL_MOUSEBUTTONDOWN;
      break;
    }
    case SDL_TEXTINPUT:
      if (event.text.windowID == g_windowId) io.AddInputCharactersUTF8(event.text.text);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const int code = event.key.keysym.scancode;
      if (code >= 0 && code < int(IM_ARRAYSIZE(io.KeysDown))) {
        io.KeysDown[code] = event.type == SDL_KEYDOWN;
        if (event.type == SDL_KEYDOWN) g_keyTapped[code] = true, g_keyRelease[code] = false;
      }
      // Taken from the event's own modifier state, so left and right keys count alike.
      const Uint16 mod = event.key.keysym.mod;
      io.KeyShift = (mod & KMOD_SHIFT) != 0;
      io.KeyCtrl = (mod & KMOD_CTRL) != 0;
      io.KeyAlt = (mod & KMOD_ALT) != 0;
      io.KeySuper = (mod & KMOD_GUI) != 0;
      break;
    }
    // Dear ImGui reads -FLT_MAX as no mouse position, so nothing stays hovered once the pointer
    // has left.
    case SDL_WINDOWEVENT:
      if (event.window.windowID == g_windowId && event.window.event == SDL_WINDOWEVENT_LEAVE)
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
      break;
    default:
      break;
  }
}

void ImGuiPlatformNewFrame() {
  // The mutex is recursive, so a caller that already holds it can enter here.
  std::lock_guard<std::recursive_mutex> lock(ImGuiMutex());
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  const uint64_t drawable = DrawableSize();
  io.DisplaySize = ImVec2(float(PackedWidth(drawable)), float(PackedHeight(drawable)));
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  const int64_t now = platform::MonotonicNanoseconds();
  const double step = double(now - g_lastFrameNs) / 1e9;
  // Dear ImGui needs a positive step. 20,000,000 ns gives 0.02 s; two equal clock readings give
  // 1/60 s instead of zero.
  io.DeltaTime = step > 0.0 ? float(step) : 1.0f / 60.0f;
  g_lastFrameNs = now;
  // A click or key that went down and up between two frames still counts as
  // down for this one frame, and is up again at the next.
  for (int i = 0; i < 5; ++i) {
    // Must precede the next line, which would otherwise have its new release undone in the same
    // pass. A tap between frames leaves pressed true and MouseDown false: this frame sets
    // MouseDown and the release mark, the next clears both.
    if (g_buttonRelease[i]) io.MouseDown[i] = g_buttonRelease[i] = false;
    if (g_pressed[i] && !io.MouseDown[i]) io.MouseDown[i] = g_buttonRelease[i] = true;
    g_pressed[i] = false;
  }
  // The bounds check in ImGuiProcessEvent uses the size of KeysDown but also guards the key arrays
  // here, so the sizes must match.
  static_assert(IM_ARRAYSIZE(io.KeysDown) == IM_ARRAYSIZE(g_keyTapped));
  for (int i = 0; i < IM_ARRAYSIZE(g_keyTapped); ++i) {
    if (g_keyRelease[i]) io.KeysDown[i] = g_keyRelease[i] = false;
    if (g_keyTapped[i] && !io.KeysDown[i]) io.KeysDown[i] = g_keyRelease[i] = true;
    g_keyTapped[i] = false;
  }
}

void InitImGuiVulkanWhenReady() {
  if (g_rendererReady.load() || !ImGuiContextExists()) return;
  gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
  // Not ready yet; a later pass tries again.
  if (!ctx->device || !ctx->renderPass) return;
  std::lock_guard<std::recursive_mutex> lock(ImGuiMutex());
  // Checked again under the lock, as the first check was made without it.
  if (g_rendererReady.load()) return;
  gpu::InitOverlayRenderer(*ctx);
  // Stored only after initialisation, so a thread that reads true finds the renderer set up.
  g_rendererReady.store(true);
  LogPrint(1, "imgui: Vulkan backend ready (%u images)", ctx->imageCount);
}

bool OverlayRendererReady() { return g_rendererReady.load(); }

void ShutdownImGui() {
  std::lock_guard<std::recursive_mutex> lock(ImGuiMutex());
  if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
  g_windowId = 0;
}

}  // namespace app
