// The command table: every command the tool knows, in one row each, with the
// number of recording arguments it needs, its value options (and the values
// they allow), its flags, the options that exclude each other, and the
// function that runs it. The parser, the dispatcher, and the usage and
// completion checks all read this one table.
#ifndef COLLOQUO_APP_COMMANDS_H_
#define COLLOQUO_APP_COMMANDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/arguments.h"
#include "app/output.h"
#include "app/services.h"
#include "library/locations.h"

namespace colloquo {

struct ValueOption {
  std::string_view name;                  // with its dashes: "--track"
  std::vector<std::string_view> allowed;  // the only values accepted; empty: any text
  std::string_view defaultValue;          // of a choice option, taken when it is absent
  // An environment variable whose value, one of the allowed ones, is taken
  // when the option is absent; empty: none.
  std::string_view environment = "";
};

struct CommandRow;

// What a command's handler is given.
struct Invocation {
  const CommandRow& row;
  const Locations& locations;
  const Services& services;
  const ParsedArguments& args;
  bool json;
};

using CommandHandler = CommandOutput (*)(const Invocation&);

// What a command's positional arguments are.
enum class ArgumentKind { recording, query };

struct CommandRow {
  std::string_view name;
  size_t recordingArguments;  // positionals the command needs, exactly
  std::vector<ValueOption> valueOptions;
  std::vector<std::string_view> flags;
  // Options of which at most one may be given; the handler refuses more with
  // its own message.
  std::vector<std::string_view> exclusive;
  CommandHandler run;
  ArgumentKind argument = ArgumentKind::recording;
  // The exit status of a failure: search fails with 2, as grep does, so
  // that 1 can mean "nothing found".
  int failureStatus = 1;
};

// Every command, in the order the usage text lists them.
const std::vector<CommandRow>& commandTable();

// The row of `name`, or nullptr.
const CommandRow* findCommand(std::string_view name);

// The row's value option `name`, or nullptr.
const ValueOption* findValueOption(const CommandRow& row, std::string_view name);

// The value given for a value option with allowed values; when it is absent,
// the value of the option's environment variable, or its default. A value
// given outside the allowed ones fails with CLIError("<option> must be a or
// b.") or ("<option> must be a, b, or c."); a variable set to another value is
// ignored with one warning line ("Ignoring COLLOQUO_LANG=fr-FR: it must be
// zh-CN or en-US; using zh-CN."). An empty variable counts as unset.
std::string_view choiceValue(const CommandRow& row, std::string_view option,
                             const ParsedArguments& args);

}  // namespace colloquo

#endif  // COLLOQUO_APP_COMMANDS_H_
