// The front-end menu hooks on a miniature model of the title's menu system:
// fake title routines at the title's addresses (find an item by its text,
// find a controller, select, push and pop pages, set a label's text) and a
// draw routine behind the import slot that records what it drew and, as the
// title does, gives the label its text through slot 28 while drawing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/title/MenuTestSupport.h"
#include "tests/title/TitleFixture.h"
#include "title/FrontEndHooks.h"

namespace {

using menutest::Filter;
using menutest::Pad;

constexpr uint32_t kScratch = 0x3A0000;
constexpr uint32_t kStackArray = 0x3AF000;

struct Drawn {
  std::string text;
  float y;
};

class FrontEndTest : public titletest::TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    title::ResetFrontEndForTesting();
    next_ = kScratch;
    kernel::WriteU32(title::kMenuStackArray, kStackArray);
    kernel::WriteU32(title::kMenuStackCapacity, 8);
    // Item objects are found by the address of their text.
    h.SetGuestFunction(0x495C0, [this](X86Context& ctx, uint8_t*) {
      const auto it = items_.find(fixtures::RoutineArg(ctx, 0));
      fixtures::ReturnFromGuestRoutine(ctx, it == items_.end() ? 0 : it->second, 1);
    });
    h.SetGuestFunction(0x49610, [this](X86Context& ctx, uint8_t*) {
      fixtures::ReturnFromGuestRoutine(ctx, fixtures::RoutineArg(ctx, 0) == kItemOwner + 196 ? pagerController_ : 0, 1);
    });
    h.SetGuestFunction(0x49220, [this](X86Context& ctx, uint8_t*) {
      selected_.push_back(fixtures::RoutineArg(ctx, 0));
      fixtures::ReturnFromGuestRoutine(ctx, 0, 2);
    });
    h.SetGuestFunction(0x49F20, [this](X86Context& ctx, uint8_t*) {
      pushes_.push_back(fixtures::RoutineArg(ctx, 0));
      Push(fixtures::RoutineArg(ctx, 0));
      fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
    });
    h.SetGuestFunction(0x49FC0, [this](X86Context& ctx, uint8_t*) {
      ++pops_;
      kernel::WriteU32(title::kMenuStackCount, kernel::ReadU32(title::kMenuStackCount) - 1);
      fixtures::ReturnFromGuestRoutine(ctx, 0, 0);
    });
    h.SetGuestFunction(0x51A80, [](X86Context& ctx, uint8_t*) {
      kernel::WriteU32(ctx.ecx + 176, fixtures::RoutineArg(ctx, 0));
      kernel::WriteU32(ctx.ecx + 180, 0);
      fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
    });
    h.BindGuestFunctions();
    h.SetImport(titletest::ImportSlot(0xFB700), +[](X86Context& ctx, uint8_t*) {
      fixtures::ReturnFromGuestRoutine(ctx, 0, 4);
    });
    h.SetImport(titletest::ImportSlot(0x53680), [this](X86Context& ctx, uint8_t*) {
      const uint32_t label = ctx.ecx;
      const uint32_t text = kernel::ReadU32(label + 176);
      const char* p = reinterpret_cast<const char*>(kernel::GuestSpan(text, 1));
      drawn_.push_back({p ? p : "", title::ReadF32(label + 68)});
      // The title gives a label its text as it draws it.
      X86Context inner = ctx;
      fixtures::CallOn(inner, guest::HookTableEntries()[28], {0, 0, 0, text});
      fixtures::ReturnFromGuestRoutine(ctx, 0, 0);
    });
  }

  uint32_t Alloc(uint32_t size) {
    const uint32_t at = next_;
    next_ += (size + 15) & ~15u;
    return at;
  }
  uint32_t Text(const std::string& s) {
    const uint32_t at = Alloc(uint32_t(s.size()) + 1);
    kernel::WriteGuest(at, s.c_str(), s.size() + 1);
    return at;
  }
  void Push(uint32_t controller) {
    const uint32_t count = kernel::ReadU32(title::kMenuStackCount);
    kernel::WriteU32(kStackArray + 4 * count, controller);
    kernel::WriteU32(title::kMenuStackCount, count + 1);
  }

  // A page with item objects 20 units apart and one label per item.
  uint32_t PushPage(uint32_t descriptor, const std::vector<std::string>& texts, uint32_t cursor) {
    kernel::WriteU16(descriptor + 4, uint16_t(texts.size()));
    const uint32_t pairs = Alloc(8 * uint32_t(texts.size()));
    labels_.clear();
    for (uint32_t j = 0; j < texts.size(); ++j) {
      const uint32_t text = Text(texts[j]);
      kernel::WriteU32(descriptor + 40 + 4 * j, text);
      kernel::WriteU32(pairs + 8 * j, 100 + j);
      kernel::WriteU32(pairs + 8 * j + 4, title::MenuTextHash(texts[j].c_str(), texts[j].size()));
      const uint32_t item = Alloc(32), record = Alloc(16);
      kernel::WriteU32(item + 4, record);
      title::WriteF32(record + 8, 100.0f + 20.0f * float(j));
      kernel::WriteU32(item + 12, title::kMenuManager);
      kernel::WriteU32(item + 28, kItemOwner);
      items_[text] = item;
      const uint32_t label = Alloc(224);
      kernel::WriteU32(label + 176, text);
      title::WriteF32(label + 68, 100.0f + 20.0f * float(j));
      kernel::WriteU32(label + 220, 7);
      labels_.push_back(label);
    }
    const uint32_t list = Alloc(64);
    kernel::WriteU32(list + 40, pairs);
    kernel::WriteU32(list + 48, uint32_t(texts.size()));
    const uint32_t controller = Alloc(24);
    kernel::WriteU32(controller + 4, 100 + cursor);
    kernel::WriteU32(controller + 8, list);
    kernel::WriteU32(controller + 12, descriptor);
    Push(controller);
    return controller;
  }

  // One frame of the title's menu: every label of the page drawn in order.
  std::vector<Drawn> DrawFrame() {
    drawn_.clear();
    for (uint32_t label : labels_) {
      const fixtures::HookResult r = h.CallSlot(16, {}, {label, 0});
      EXPECT_EQ(r.popped, 4u);
    }
    return drawn_;
  }

  static constexpr uint32_t kItemOwner = 0x3AE000;
  menutest::MenuSettings settings_{"front_end_test.toml"};
  uint32_t next_ = 0;
  uint32_t pagerController_ = 0;
  std::map<uint32_t, uint32_t> items_;
  std::vector<uint32_t> labels_;
  std::vector<uint32_t> selected_;
  std::vector<uint32_t> pushes_;
  int pops_ = 0;
  std::vector<Drawn> drawn_;
};

const std::vector<std::string> kOptions = {"Game", "Camera", "Audio/Video", "Customize Pager", "Credits"};

TEST_F(FrontEndTest, OptionsPageGetsKeyboardMouseInsertedAndLaterRowsMoved) {
  PushPage(title::kPageOptionsCredits, kOptions, 0);
  DrawFrame();  // the title gives the labels their texts: they are recorded
  const std::vector<Drawn> frame = DrawFrame();
  ASSERT_EQ(frame.size(), 6u);
  const std::vector<std::pair<std::string, float>> expected = {
      {"Controller", 100}, {"Keyboard & Mouse", 120}, {"Camera", 140},
      {"Audio/Video", 160}, {"Customize Pager", 180}, {"Credits", 200}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(frame[i].text, expected[i].first) << i;
    EXPECT_FLOAT_EQ(frame[i].y, expected[i].second) << i;
  }
  // The labels keep their own fields after the draw.
  EXPECT_FLOAT_EQ(title::ReadF32(labels_[1] + 68), 120.0f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kernel::GuestSpan(kernel::ReadU32(labels_[0] + 176), 1))), "Game");

  // A changed stamp: the label keeps the title's own text.
  kernel::WriteU32(labels_[0] + 220, 8);
  EXPECT_EQ(DrawFrame()[0].text, "Game");
}

TEST_F(FrontEndTest, KeyboardMousePageIsOneCloneOpenedFromOptionsAndPoppedWithB) {
  const uint32_t pagerDescriptor = title::kPagePager;
  kernel::WriteU32(pagerDescriptor + 4, 3);
  pagerController_ = Alloc(24);
  kernel::WriteU32(pagerController_, 0xABCD);
  kernel::WriteU32(pagerController_ + 12, pagerDescriptor);
  PushPage(title::kPageOptionsCredits, kOptions, 0);
  Filter(Pad());
  uint32_t clone = 0;
  for (int visit = 0; visit < 2; ++visit) {
    Filter(Pad(input::kPadDpadDown));
    Filter(Pad());
    Filter(Pad(0, 255));  // A on "Keyboard & Mouse"
    Filter(Pad());
    DrawFrame();
    ASSERT_EQ(pushes_.size(), size_t(visit + 1));
    const uint32_t top = pushes_.back();
    EXPECT_EQ(kernel::ReadU32(top + 4), 0xABCDu);
    if (visit == 0) clone = kernel::ReadU32(top + 12);
    EXPECT_EQ(kernel::ReadU32(top + 12), clone);
    EXPECT_EQ(title::CurrentGuestMenuDescriptor(), clone);
    EXPECT_EQ(title::GetPortMenuDescriptor(), clone);
    EXPECT_EQ(kernel::ReadU16(clone + 4), 3);  // the pager descriptor's copy

    Filter(Pad(0, 0, 255));  // B on the Keyboard & Mouse page
    Filter(Pad());
    DrawFrame();
    EXPECT_EQ(pops_, visit + 1);
    EXPECT_EQ(title::CurrentGuestMenuDescriptor(), title::kPageOptionsCredits);
    Filter(Pad(input::kPadDpadUp));
    Filter(Pad());
  }
}

// The pager page the clone copies names its rows "Ring Mode", "Wallpaper" and
// "Default", and Wallpaper's own value may also read "Default": only the text
// right after "Wallpaper" is its value, so the later "Default" row is the
// port's third row and not a second copy of the Invert Mouse value.
TEST_F(FrontEndTest, KeyboardMousePageTakesDefaultAsWallpapersValueOnlyRightAfterIt) {
  pagerController_ = Alloc(24);
  kernel::WriteU32(pagerController_ + 12, title::kPagePager);
  PushPage(title::kPageOptionsCredits, kOptions, 0);
  Filter(Pad());
  Filter(Pad(input::kPadDpadDown));
  Filter(Pad());
  Filter(Pad(0, 255));  // A on "Keyboard & Mouse"
  Filter(Pad());
  DrawFrame();
  ASSERT_EQ(title::CurrentGuestMenuDescriptor(), title::GetPortMenuDescriptor());

  struct Case {
    std::vector<std::string> titleTexts;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"Ring Mode", "Classic", "Wallpaper", "Default", "Default", "Back"},
       {"Mouse Sensitivity", "100%", "Invert Mouse Y", "Off", "View / Edit Controls", "Back"}},
      {{"Ring Mode", "Classic", "Wallpaper", "Stars", "Default", "Back"},
       {"Mouse Sensitivity", "100%", "Invert Mouse Y", "Off", "View / Edit Controls", "Back"}},
      {{"Wallpaper", "Default", "Ring Mode", "Classic", "Default"},
       {"Invert Mouse Y", "Off", "Mouse Sensitivity", "100%", "View / Edit Controls"}},
      {{"Ring Mode", "Wallpaper", "Back", "Default"},
       {"Mouse Sensitivity", "Invert Mouse Y", "Back", "View / Edit Controls"}},
  };
  for (const Case& c : cases) {
    // Another page on top drops the records; the clone comes back fresh.
    PushPage(title::kPageOptionsCredits, kOptions, 0);
    DrawFrame();
    kernel::WriteU32(title::kMenuStackCount, kernel::ReadU32(title::kMenuStackCount) - 1);
    labels_.clear();
    for (const std::string& text : c.titleTexts) {
      const uint32_t label = Alloc(224);
      kernel::WriteU32(label + 176, Text(text));
      kernel::WriteU32(label + 220, 7);
      labels_.push_back(label);
    }
    DrawFrame();  // the title names its labels while drawing them
    const std::vector<Drawn> frame = DrawFrame();
    ASSERT_EQ(frame.size(), c.shown.size());
    for (size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(frame[i].text, c.shown[i]) << c.titleTexts[0] << " row " << i;
  }
}

TEST_F(FrontEndTest, PressStartFollowsTheDeviceInUse) {
  const std::string press = "Press Start";
  kernel::WriteGuest(title::kPressStartText, press.c_str(), press.size() + 1);
  const uint32_t label = Alloc(224);
  kernel::WriteU32(label + 176, title::kPressStartText);
  labels_ = {label};
  menutest::Focus();
  menutest::KeyDown(SDL_SCANCODE_F12);
  EXPECT_EQ(DrawFrame()[0].text, "Press Enter");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kernel::GuestSpan(title::kPressStartText, 1))), "Press Enter");
  input::MarkPadUsed();
  EXPECT_EQ(DrawFrame()[0].text, "Press Start");
  EXPECT_EQ(kernel::ReadU32(label + 176), title::kPressStartText);  // the label's own text is put back
}

TEST_F(FrontEndTest, AudioVideoSecondPageIsDrawnAsAPortTableFromTheFirstRowLabel) {
  PushPage(title::kPageAudioVideo, {"Sound Effect Volume", "Voice-Over Volume", "Music Volume", "Default"}, 3);
  DrawFrame();  // records the four row labels
  Filter(Pad());
  Filter(Pad(input::kPadDpadDown));  // down on the last item: the port's rows
  Filter(Pad());
  ASSERT_TRUE(title::PortPages().av_page2);
  selected_.clear();
  const std::vector<Drawn> frame = DrawFrame();
  const char* const rows[7] = {"Resolution", "Window Mode", "Frame Rate Lock", "V-Sync",
                               "Aspect Ratio", "Render Scale", "Apply Changes"};
  ASSERT_EQ(frame.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(frame[i].text, rows[i]) << i;
    EXPECT_FLOAT_EQ(frame[i].y, 80.0f + 20.0f * float(i)) << i;  // row 1 sits on the first item
  }
  ASSERT_FALSE(selected_.empty());
  EXPECT_EQ(selected_.back(), items_[kernel::ReadU32(title::kPageAudioVideo + 40)]);
  // The template label is left as the title had it.
  EXPECT_FLOAT_EQ(title::ReadF32(labels_[0] + 68), 100.0f);
}

TEST_F(FrontEndTest, ZeroSpacingDrawsNoExtraRowsAndMovesNothing) {
  PushPage(title::kPageOptionsCredits, kOptions, 0);
  for (const auto& [text, item] : items_) title::WriteF32(kernel::ReadU32(item + 4) + 8, 100.0f);
  DrawFrame();
  const std::vector<Drawn> frame = DrawFrame();
  ASSERT_EQ(frame.size(), 5u);
  EXPECT_EQ(frame[0].text, "Controller");
  EXPECT_EQ(frame[1].text, "Camera");
  EXPECT_FLOAT_EQ(frame[1].y, 120.0f);
}

TEST_F(FrontEndTest, WheelStepsDriveTheWeaponSelectionAndStayQueuedUntilTaken) {
  constexpr uint32_t kSelection = 0x3AD000;
  h.SetGuestFunction(0x11F3F0, [](X86Context& ctx, uint8_t*) { fixtures::ReturnFromGuestRoutine(ctx, kSelection, 1); });
  h.BindGuestFunctions();
  bool takes = false;
  uint32_t bitsSeen = 0;
  h.SetImport(titletest::ImportSlot(0x50900), [&](X86Context& ctx, uint8_t*) {
    bitsSeen = (kernel::ReadU32(kSelection + 44) >> 4) & 0xF;
    if (takes) kernel::WriteU32(0x32F980, kernel::ReadU32(0x32F980) + 1);
    fixtures::ReturnFromGuestRoutine(ctx, 0, 0);
  });
  FakeRoutine(0x86400, 0);
  kernel::WriteU32(kSelection + 44, 0xABCD0F0Fu);
  kernel::WriteU32(0x32FAE4, 1);
  h.CallSlot(17, {});  // the selection is open: the wheel queue is on

  // The weapon-inventory key held while the camera polls arms the wheel. The
  // window answers as id 0, so the focus events of later tests still count.
  input::DesktopSystemCalls calls;
  calls.windowId = [](SDL_Window*) { return 0u; };
  calls.windowFlags = [](SDL_Window*) { return uint32_t(SDL_WINDOW_INPUT_FOCUS); };
  calls.setRelativeMouseMode = [](bool) { return 0; };
  calls.nowNs = [] { return int64_t(5'000'000'000); };
  input::SetDesktopSystemCallsForTesting(&calls);
  input::MarkMouseLookPoll();
  input::UpdateRelativeMouse(reinterpret_cast<SDL_Window*>(&calls));
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.state = SDL_PRESSED;
  key.key.keysym.scancode = SDL_SCANCODE_TAB;
  input::HandleDesktopEvent(key);
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.preciseY = -1.0f;  // towards the user
  input::HandleDesktopEvent(wheel);
  input::SetDesktopSystemCallsForTesting(nullptr);
  ASSERT_EQ(input::WheelQueueSize(), 1u);

  h.CallSlot(14, {});
  EXPECT_EQ(bitsSeen, 1u);
  EXPECT_EQ(kernel::ReadU32(kSelection + 44), 0xABCD0F0Fu);
  EXPECT_EQ(input::WheelQueueSize(), 1u);  // not taken: kept for the next call
  takes = true;
  h.CallSlot(14, {});
  EXPECT_EQ(input::WheelQueueSize(), 0u);
  // Without a step the routine runs untouched.
  h.CallSlot(14, {});
  EXPECT_EQ(bitsSeen, 0u);
}

}  // namespace
