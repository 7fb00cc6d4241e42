/*
 * Checks how a command line turns into an instance number and a relaunch flag. Tables pair an
 * argument list with the result it must give, and each list is turned into the argc and argv that
 * main would receive before it goes to the parser. The first test checks the number alone, the
 * second also what is reported about the value as typed, and the last the flag.
 */
#include "app/services/Instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Adds the program name itself, so the cases list just what follows it. The name must go in before
// the pointers are taken, because an insertion moves the strings they point into.
int Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Kestrelmoor");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return app::ParseInstanceArgument(int(args.size()), argv.data());
}

// Unlike Parse, adds no program name: a case can then put the flag in first place and show that it
// is not counted there.
bool Relaunched(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return app::IsRelaunched(int(args.size()), argv.data());
}

TEST(Instance, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    // Results stay within 0 to 8: "12" gives 8 and "-3" gives 0. Of several complete forms the
    // first decides, even when its value is no number, so "abc" followed by "--instance=6" gives
    // 0.
    int expected;
  } cases[] = {
      {{}, 0},
      {{"--instance", "3"}, 3},
      {{"--instance", "12"}, 8},
      {{"--instance", "-3"}, 0},
      {{"--instance=0"}, 0},
      {{"--instance=5"}, 5},
      {{"--instance=7x"}, 7},
      {{"--instance=x"}, 0},
      {{"--instance4"}, 4},
      {{"--instance99999999999999999999"}, 8},
      {{"--instanceabc", "--instance", "2"}, 2},
      {{"--instance"}, 0},
      {{"--instance", "abc", "--instance=6"}, 0},
      {{"-instance", "5"}, 0},
      {{"--instance=2", "--instance=6"}, 2},
      {{"x", "--instance", "1"}, 1},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(Parse(c.args), c.expected) << joined;
  }
}

// Whether the value given is the number in use as written, so start-up can
// say when it runs another number than the one the user typed.
TEST(Instance, ChoiceSaysWhenTheGivenValueIsNotTheNumberInUse) {
  struct Case {
    std::vector<std::string> args;
    int number;
    // asWritten is also true when nothing was given. "2x" runs as number 2 but is not as written.
    bool given, asWritten;
    std::string text;
  } cases[] = {
      {{}, 0, false, true, ""},
      {{"--instance", "3"}, 3, true, true, "3"},
      {{"--instance=0"}, 0, true, true, "0"},
      {{"--instance8"}, 8, true, true, "8"},
      {{"--instance", "9"}, 8, true, false, "9"},
      {{"--instance", "99999999999"}, 8, true, false, "99999999999"},
      {{"--instance", "-1"}, 0, true, false, "-1"},
      {{"--instance", "abc"}, 0, true, false, "abc"},
      {{"--instance=2x"}, 2, true, false, "2x"},
      {{"--instance="}, 0, true, false, ""},
      {{"--instance"}, 0, true, false, ""},
      {{"--instanceabc"}, 0, false, true, ""},
  };
  for (auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    c.args.insert(c.args.begin(), "Kestrelmoor");
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const app::InstanceChoice choice = app::ParseInstanceChoice(int(c.args.size()), argv.data());
    EXPECT_EQ(choice.number, c.number) << joined;
    EXPECT_EQ(choice.given, c.given) << joined;
    EXPECT_EQ(choice.asWritten, c.asWritten) << joined;
    EXPECT_EQ(choice.text, c.text) << joined;
  }
}

TEST(Instance, RelaunchFlagIsASubstringOfALaterArgument) {
  EXPECT_TRUE(Relaunched({"Kestrelmoor", "--relaunched"}));
  EXPECT_TRUE(Relaunched({"Kestrelmoor", "a", "x--relaunchedy"}));
  EXPECT_FALSE(Relaunched({"--relaunched"}));  // the program path does not count
  EXPECT_FALSE(Relaunched({"Kestrelmoor", "--relaunch"}));
}

}  // namespace
