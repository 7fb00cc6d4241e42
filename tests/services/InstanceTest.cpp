#include "app/services/Instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Kestrelmoor");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return app::ParseInstanceArgument(int(args.size()), argv.data());
}

bool Relaunched(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return app::IsRelaunched(int(args.size()), argv.data());
}

TEST(Instance, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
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

TEST(Instance, RelaunchFlagIsASubstringOfALaterArgument) {
  EXPECT_TRUE(Relaunched({"Kestrelmoor", "--relaunched"}));
  EXPECT_TRUE(Relaunched({"Kestrelmoor", "a", "x--relaunchedy"}));
  EXPECT_FALSE(Relaunched({"--relaunched"}));  // the program path does not count
  EXPECT_FALSE(Relaunched({"Kestrelmoor", "--relaunch"}));
}

}  // namespace
