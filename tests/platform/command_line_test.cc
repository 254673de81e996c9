/*
 * Checks the command line parser against the behaviour of Go's flag package, down to the exact
 * message text. Most cases go through Parse, which puts a program name in front and inspects the
 * returned status, exit code, output and options. ParseGoInt is also tested directly for integer
 * syntax. The death tests use RunWith to run the variant that ends the process itself, and look at
 * its exit code and standard error.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prefer {
namespace {

// The name in the first line must match the one that Parse and RunWith insert, since outputs are
// compared with this text as a whole.
const std::string kUsage =
    "Usage of ./prefer-node:\n  -m int\n    \t1：非定时任务\n";

// Takes the arguments without the program name. The array has no null pointer after its last
// entry, unlike the argv of main, so the parser has to go by the count alone.
CommandLineParse Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "./prefer-node");
  return ParseCommandLineArgs(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, UsageTextIsGoFlagsForm) {
  EXPECT_EQ(CommandLineUsage("./prefer-node"), kUsage);
  EXPECT_EQ(CommandLineUsage("/opt/bin/x"),
            "Usage of /opt/bin/x:\n  -m int\n    \t1：非定时任务\n");
}

// A leading 0 means octal, so 010 is 8, and 0o17 is 1*8+7 = 15. The argument after -m is its value
// even when it starts with a dash, as in -5. When -m is repeated the last one wins, and without it
// m is 0.
TEST(CommandLineTest, AcceptedForms) {
  struct Case {
    std::vector<const char*> args;
    std::int64_t m;
  } cases[] = {
      {{}, 0},
      {{"-m", "1"}, 1},
      {{"-m=1"}, 1},
      {{"--m", "1"}, 1},
      {{"--m=1"}, 1},
      {{"-m", "-5"}, -5},
      {{"-m=+7"}, 7},
      {{"-m", "0x1F"}, 31},
      {{"-m", "010"}, 8},
      {{"-m", "0o17"}, 15},
      {{"-m", "0b101"}, 5},
      {{"-m", "1_000"}, 1000},
      {{"-m", "9223372036854775807"}, INT64_MAX},
      {{"-m", "-9223372036854775808"}, INT64_MIN},
      {{"-m", "1", "-m", "2"}, 2},
      // Parsing stops at the first argument that is not an option.
      {{"run", "-m", "1"}, 0},
      {{"-m", "3", "run", "-x"}, 3},
      {{"-", "-m", "1"}, 0},
      {{"--", "-m", "1"}, 0},
      {{"-m", "4", "--", "-x"}, 4},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The joined arguments label a failure, as the cases have no names of their own.
    for (const char* a : c.args) shown += std::string(a) + " ";
    CommandLineParse p = Parse(c.args);
    EXPECT_EQ(p.status, CommandLineParse::Status::kOk) << shown << p.output;
    EXPECT_EQ(p.options.m, c.m) << shown;
    EXPECT_EQ(p.output, "") << shown;
  }
}

// Help wins even after a valid -m, and the value in -h=1 is ignored.
TEST(CommandLineTest, HelpInEveryFormGivesTheUsageAndStatusZero) {
  for (std::vector<const char*> args : {std::vector<const char*>{"-h"},
                                        {"-help"},
                                        {"--h"},
                                        {"--help"},
                                        {"-m", "1", "-h"},
                                        {"-h=1"}}) {
    CommandLineParse p = Parse(args);
    EXPECT_EQ(p.status, CommandLineParse::Status::kHelp) << args[0];
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.output, kUsage);
  }
}

// Messages show the flag with one dash and without its "=value" part, however it was typed. Values
// are quoted with Go escapes: control bytes and invalid UTF-8 become \x.., while valid non-ASCII
// text stays. The twenty nines followed by x give a range error, not a parse error, because the
// number overflows before the x is reached.
TEST(CommandLineTest, ErrorsGiveTheMessageThenTheUsageAndStatusTwo) {
  struct Case {
    std::vector<const char*> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-M", "1"}, "flag provided but not defined: -M"},
      {{"-m", "abc"}, "invalid value \"abc\" for flag -m: parse error"},
      {{"-m=abc"}, "invalid value \"abc\" for flag -m: parse error"},
      {{"-m="}, "invalid value \"\" for flag -m: parse error"},
      {{"-m", "1.5"}, "invalid value \"1.5\" for flag -m: parse error"},
      {{"-m", " 1"}, "invalid value \" 1\" for flag -m: parse error"},
      {{"-m", "08"}, "invalid value \"08\" for flag -m: parse error"},
      {{"-m", "1__0"}, "invalid value \"1__0\" for flag -m: parse error"},
      {{"-m", "_1"}, "invalid value \"_1\" for flag -m: parse error"},
      {{"-m", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -m: value out of range"},
      {{"-m", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -m: value out of "
       "range"},
      {{"-m", "a\"b\\\t\x01\xff"},
       "invalid value \"a\\\"b\\\\\\t\\x01\\xff\" for flag -m: parse error"},
      {{"-m", "一"}, "invalid value \"一\" for flag -m: parse error"},
      {{"-m"}, "flag needs an argument: -m"},
      {{"---m"}, "bad flag syntax: ---m"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    CommandLineParse p = Parse(c.args);
    EXPECT_EQ(p.status, CommandLineParse::Status::kError) << c.message;
    EXPECT_EQ(p.exit_code, 2) << c.message;
    EXPECT_EQ(p.output, c.message + "\n" + kUsage);
  }
}

// An empty error marks a case that must succeed. An underscore may follow a base prefix, so 0_7 is
// octal 7, but may not end the number. Seventeen F digits need 68 bits and are out of range.
TEST(CommandLineTest, GoIntegerSyntax) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+0x_1f", 31, ""},
      {"0_7", 7, ""},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"+", 0, "parse error"},
      {"", 0, "parse error"},
      {"0xFFFFFFFFFFFFFFFFF", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    const Result<std::int64_t> got = ParseGoInt(c.text);
    EXPECT_EQ(got.status().message(), c.error) << c.text;
    EXPECT_EQ(got.ok(), *c.error == '\0') << c.text;
    if (got.ok()) {
      EXPECT_EQ(*got, c.value) << c.text;
    }
  }
}

// Runs in the child process of a death test. For help and errors ParseCommandLine does not return;
// adding 10 keeps a normal return apart from the exit codes 0 and 2, so m = 1 ends as 11.
void RunWith(std::vector<const char*> args) {
  args.insert(args.begin(), "./prefer-node");
  CommandLine cl = ParseCommandLine(static_cast<int>(args.size()), args.data());
  std::_Exit(static_cast<int>(cl.m) + 10);
}

// The anchors at both ends make the usage the whole of standard error, with nothing before or
// after it.
TEST(CommandLineDeathTest, HelpExitsZeroWithTheUsageOnStandardError) {
  EXPECT_EXIT(RunWith({"-help"}), ::testing::ExitedWithCode(0),
              "^Usage of ./prefer-node:\n  -m int\n    \t1：非定时任务\n$");
}

TEST(CommandLineDeathTest, BadValueExitsTwoWithMessageAndUsage) {
  EXPECT_EXIT(RunWith({"-m", "abc"}), ::testing::ExitedWithCode(2),
              "^invalid value \"abc\" for flag -m: parse error\nUsage of "
              "./prefer-node:\n");
  EXPECT_EXIT(RunWith({"-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of ./prefer-node:\n");
}

// The pattern "^$" requires that a good line prints nothing to standard error.
TEST(CommandLineDeathTest, AGoodLineReturnsTheValue) {
  EXPECT_EXIT(RunWith({"--m=1"}), ::testing::ExitedWithCode(11), "^$");
}

}  // namespace
}  // namespace prefer
