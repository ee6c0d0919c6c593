/*
 * Sorts the words of a command line into a command, positionals, option values and flags, going by
 * the command's row in the command table. parseArguments throws CLIError at the first word it
 * cannot place and keeps option values as plain text. integerOption works on that stored text
 * afterwards: it reads one value through parseDecimal and checks its range.
 */
#include "app/arguments.h"

#include <algorithm>
#include <limits>

#include "app/commands.h"
#include "library/errors.h"

namespace colloquo {
namespace {

bool isValueOption(const CommandRow& row, std::string_view word) {
  return findValueOption(row, word) != nullptr;
}

bool isFlag(const CommandRow& row, std::string_view word) {
  return std::find(row.flags.begin(), row.flags.end(), word) != row.flags.end();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Optional "+" or "-", then one or more ASCII digits; nothing else, and the
// number must fit a signed 64-bit integer.
bool parseDecimal(const std::string& text, int64_t* result) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // Accumulate toward the negative side, which holds one more value.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Tests before multiplying, so nothing overflows: after 922337203685477580 a digit 8 still
    // reaches kMin exactly, while a 9 makes the bound -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 without a minus sign is refused.
    if (value == kMin) return false;
    value = -value;
  }
  *result = value;
  return true;
}

}  // namespace

bool isHelpWord(std::string_view word) {
  return word == "--help" || word == "-h" || word == "help";
}

ParsedArguments parseArguments(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  parsed.command = arguments.empty() ? "--help" : arguments.front();
  if (isHelpWord(parsed.command) || parsed.command == kVersionWord) return parsed;

  const CommandRow* row = findCommand(parsed.command);
  if (row == nullptr) {
    throw CLIError("Unknown command: " + parsed.command + ". Run --help.");
  }

  // The order of the tests matters: help first, then value options, then
  // flags; only then is a leading "-" an error.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // A plain "help" is not tested for here, so "info help" keeps it as a positional.
    if (word == "--help" || word == "-h") {
      parsed.flags.insert("--help");
    } else if (isValueOption(*row, word)) {
      // The bounds test must come before the look at the next word. A single dash passes: "--limit
      // -5" stores "-5" and leaves the range to integerOption.
      if (parsed.values.count(word) != 0 || i + 1 >= arguments.size() ||
          startsWith(arguments[i + 1], "--")) {
        throw CLIError("Missing or repeated value for " + word + ".");
      }
      parsed.values[word] = arguments[i + 1];
      // Steps over the value, so the "-h" in "--out -h" does not ask for help.
      ++i;
    } else if (isFlag(*row, word)) {
      if (!parsed.flags.insert(word).second) throw CLIError("Repeated flag: " + word);
    } else if (startsWith(word, "-")) {
      throw CLIError("Unknown option for " + parsed.command + ": " + word);
    } else {
      parsed.positionals.push_back(word);
    }
  }
  return parsed;
}

int64_t integerOption(const std::string& name, int64_t default_value, int64_t largest,
                      bool allow_zero, const std::map<std::string, std::string>& values) {
  auto found = values.find(name);
  if (found == values.end()) return default_value;
  const int64_t lowest = allow_zero ? 0 : 1;
  int64_t number = 0;
  // Text that is no number and a number out of range get the same message.
  if (!parseDecimal(found->second, &number) || number < lowest || number > largest) {
    throw CLIError(name + " must be an integer between " + std::to_string(lowest) + " and " +
                   std::to_string(largest) + ".");
  }
  return number;
}

}  // namespace colloquo
