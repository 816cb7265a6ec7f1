// What every tool's command line reads alike: -h or --help anywhere answers with the usage, a
// number is read by one rule, an option's value is taken by one rule (missing, empty, another of
// the tool's options, given twice or idle, it is refused in one line naming the option), an
// argument a tool does not take is named in one line, and every value a line shows is shown by
// one rule.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace vlxtools {

// True when -h or --help is anywhere among the arguments after the program's name.
bool asksForHelp(int argc, char* const* argv);

// Reads `text` as a whole number from `lowest` to `highest` into `value`: decimal digits, with
// a '-' before them for a number below zero, and nothing else (no '+', no space, no fraction,
// no exponent). False, with `value` unchanged, for anything else or a number out of the range.
bool readWholeNumber(const char* text, long long lowest, long long highest, long long& value);

// Reads `text` as a decimal number from `lowest` to `highest` into `value`, by the same rule with
// a fraction allowed: decimal digits with at most one '.' among or around them, a '-' before them
// for a number below zero, and nothing else (no '+', no space, no exponent, no "inf" or "nan").
// False, with `value` unchanged, for anything else or a number out of the range.
bool readDecimalNumber(const char* text, double lowest, double highest, double& value);

// An argument as a line shows it, by the rule of every name a tool shows (dravcore::shownText):
// control bytes as '?', bytes past ASCII as \xNN, at most 64 bytes with "..." after them, so that
// no byte of it reaches the terminal as a command.
std::string shownArgument(const std::string& arg);

// The line that names an argument `tool` does not take, on stderr: "<tool>: unexpected
// argument "<arg>"", the argument shown by shownArgument. The tool's usage follows it.
void sayUnexpectedArgument(const char* tool, const char* arg);

// The line of an option given twice where it is taken once, on stderr: "<tool>: <name>: given
// twice, "<first>" and "<second>"", its two values shown by shownArgument, or, for a flag (an
// option without a value), "<tool>: <name>: given twice".
void sayGivenTwice(const char* tool, const std::string& name, const std::string& first, const std::string& second);
void sayGivenTwice(const char* tool, const std::string& name);

// A tool as its options' rule reads it: its name, which opens its lines, and every option it
// takes on any of its command lines (of every verb), as written: the options that take a value
// and those that take none. -h and --help are every tool's own.
//
// The rule of an option's value: the argument after the option is its value, unless it is one
// of the tool's own options, byte for byte ("--window-dump --print-values"): then the value is
// missing, as when nothing follows. Nothing else is taken for an option: a value that merely
// opens with '-' is a value ("-5--1", "-1", "--my-folder", "-x.png", "--frames=2"), for a folder,
// a file or a grid may be named so and a number may be below zero.
struct ToolOptions {
  const char* tool;
  std::vector<std::string> names;

  bool isOwnOption(const std::string& arg) const;
};

// An option that takes the argument after it as its value ("--frames A-B", "-o IMAGE").
struct ValueOption {
  const char* name;                      // as written on the command line: "--window-dump"
  const char* needs;                     // what its value must be, for the lines that refuse it: "a folder"
  bool namesSomething;                   // the value names a file, folder or grid, so "" is no value; a number's
                                         // own rule refuses "" with the number's line
  bool repeats = false;                  // the usage says it may be given more than once (vlxrender's -o)
  std::vector<std::string> values = {};  // as given, in order

  bool given() const { return !values.empty(); }
  const std::string& value() const { return values.back(); }
};

enum class OptionRead {
  Other,    // args[i] is none of the options
  Taken,    // its value is in the option's values and `i` is on that value
  Refused,  // after its line on stderr: the caller shows the usage and returns its usage status
};

// Reads args[i] when it is one of `options`, by the rule of ToolOptions: the argument after it is
// its value unless it is one of the tool's own options. Refused in one line naming the option: no
// value after it, the argument after it being none or another of the tool's options ("<tool>:
// <name> needs <needs> after it"), an empty value where a name is needed ("<tool>: <name> needs
// <needs>, not \"\""), a second value of an option that does not repeat ("<tool>: <name>: given
// twice, \"<first>\" and \"<second>\"", each shown by shownArgument).
OptionRead readValueOption(const ToolOptions& tool, const std::vector<std::string>& args, size_t& i,
                           std::initializer_list<ValueOption*> options);

// True, after one line, when `option` was given without `needed`, without which it does nothing:
// "<tool>: <option> does nothing without <needed>: give both or neither".
bool refuseIdleOption(const char* tool, const ValueOption& option, const ValueOption& needed);

}  // namespace vlxtools
