#pragma once
// One command-line option: its names, kind, default, help text and parsed value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/wiped.h"

namespace vkt::cmd {

// TextList: a text option that may be given again, each value kept in order.
enum class FlagKind { Switch, Text, Int, TextList };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no short form
  FlagKind kind = FlagKind::Text;
  std::string usage;
  std::string defValue;              // the default as text: "false", "", "4022"
  bool namesStateFile = false;       // the value is the name of a file in the state directory
  std::vector<std::string> choices;  // the values it takes, when it takes a few words only

  bool switchValue = false;
  std::string textValue;
  int64_t intValue = 0;
  std::vector<std::string> listValue;
  bool changed = false;  // given on the command line, whatever its value
  // A value that must not stay in the process's memory (the auth token): wiped from the
  // command line once parsed.
  bool secret = false;
  // The values a secret option was given before the last one (the option given again), kept
  // until they are wiped from the command line too.
  std::vector<Wiped<std::string>> earlierSecrets;

  // Parses `value` for this option (a switch takes true/false forms, an integer takes the
  // 0x/0b/0o/0 prefixes) and records it. The error text names the option as the help shows it.
  Status Set(std::string_view value);

  // "-p, --port" or "--proxy-ssh-port".
  std::string DisplayName() const;
};

Flag SwitchFlag(std::string name, char shorthand, std::string usage);
Flag TextFlag(std::string name, char shorthand, std::string defValue, std::string usage);
Flag IntFlag(std::string name, char shorthand, int64_t defValue, std::string usage);
Flag TextListFlag(std::string name, char shorthand, std::string usage);

// Signed 64-bit number in the base its prefix gives: 0x hexadecimal, 0b binary, 0o or a bare
// leading 0 octal, else decimal; "_" may separate digits. The error text reads
// `strconv.ParseInt: parsing "08": invalid syntax` (or `value out of range`).
Result<int64_t> ParseInt(std::string_view text);

// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

// The help lines of a section, sorted by long name, help texts aligned three blanks after the
// longest beginning; each line ends with a line feed.
std::string FlagUsages(std::vector<const Flag*> flags);

}  // namespace vkt::cmd
