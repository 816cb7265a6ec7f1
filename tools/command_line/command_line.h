// What every tool's command line reads alike: -h or --help anywhere answers with the usage, a
// number is read by one rule, and an argument a tool does not take is named in one line.
#pragma once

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

// The line that names an argument `tool` does not take, on stderr: "<tool>: unexpected
// argument "<arg>"". The tool's usage follows it.
void sayUnexpectedArgument(const char* tool, const char* arg);

}  // namespace vlxtools
