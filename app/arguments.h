// The command line as words: which command runs, its recording arguments, the
// values of its value options and the flags given. Every command's option set
// comes from the command table (app/commands.h); anything it does not name is
// refused.
#ifndef COLLOQUO_APP_ARGUMENTS_H_
#define COLLOQUO_APP_ARGUMENTS_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace colloquo {

struct ParsedArguments {
  std::string command;                       // first word, or "--help" when none
  std::vector<std::string> positionals;      // in input order
  std::map<std::string, std::string> values; // value option (with dashes) -> value
  std::set<std::string> flags;               // "--help" also stands for "-h"
};

// "--help", "-h" and "help": as the first word they ask for the usage text.
bool isHelpWord(std::string_view word);

// The first word that asks for the version ("colloquo-cli --version"); like a
// help word, whatever follows it is not looked at.
inline constexpr std::string_view kVersionWord = "--version";

// Parses the process arguments after the program name. A help word as the
// first word returns at once with nothing else parsed. Fails with CLIError on
// the first word it cannot place:
//   "Unknown command: <word>. Run --help."
//   "Missing or repeated value for <option>."
//   "Repeated flag: <flag>"
//   "Unknown option for <command>: <word>"
// There are no short options, no "--name=value" form and no "--" marker.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);

// The value of option `name` as a decimal integer (optional sign, digits only,
// within the signed 64-bit range) between 0 (allow_zero) or 1 and `largest`.
// An absent option gives `default_value` unchecked. Otherwise fails with
// CLIError("<name> must be an integer between <lowest> and <largest>.").
int64_t integerOption(const std::string& name, int64_t default_value, int64_t largest,
                      bool allow_zero, const std::map<std::string, std::string>& values);

}  // namespace colloquo

#endif  // COLLOQUO_APP_ARGUMENTS_H_
