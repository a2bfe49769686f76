/*
 * Turns the text given for a command-line option into a typed value, and lays out the help lines
 * that describe the options. Flag::Set picks a reader by the option's kind and stores a value only
 * when it could be read, so a failed call leaves the earlier value and the changed mark as they
 * were. The number and boolean readers give bare error texts, which Set wraps with the option's
 * display name. The builder functions record the default twice, as a value and as the text that
 * FlagUsages prints.
 */
#include "cmd/flag.h"

#include <algorithm>
#include <limits>

#include "base/quote.h"

namespace vkt::cmd {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error NumberError(std::string_view func, std::string_view text, std::string_view reason) {
  return MakeError("strconv." + std::string(func) + ": parsing " + base::Quote(text) + ": " +
                   std::string(reason));
}

// Underscores are allowed only between digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
  // What was seen last: '^' at the start, '0' for a digit, '_' for an underscore, '!' for anything
  // else. An underscore is accepted only right after '0', so "_1" and "1__2" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // Starting past the prefix with '0' as seen lets "0x_1f" pass; read as an ordinary character,
    // the x would make the underscore after it an error.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  const auto syntax = [&] { return NumberError("ParseInt", text, "invalid syntax"); };
  const auto range = [&] { return NumberError("ParseInt", text, "value out of range"); };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is read as octal and fails on the
    // x, while "0" leaves nothing to read and gives 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return syntax();
    }
    // Letters up to z became 10 to 35, so this one test refuses both "08" (8 in base 8) and "1a"
    // (10 in base 10).
    if (digit >= base) return syntax();
    // Like the usual number parsers, an overflow is reported as soon as it happens.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / base) return range();
    // Cannot wrap: in base 10 with n at 1844674407370955161, a digit of 5 still fits and a 6 has
    // been refused above.
    n = n * base + digit;
  }
  if (underscores && !UnderscoresOk(text)) return syntax();
  const uint64_t cutoff = uint64_t{1} << 63;
  if ((!negative && n >= cutoff) || (negative && n > cutoff)) return range();
  // The lowest value is returned directly, as its magnitude, 2^63, does not fit in int64_t and so
  // cannot be negated there.
  if (negative) return n == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<bool> ParseBool(std::string_view text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return NumberError("ParseBool", text, "invalid syntax");
}

Status Flag::Set(std::string_view value) {
  Status status;
  switch (kind) {
    case FlagKind::Switch:
      if (auto b = ParseBool(value)) {
        switchValue = *b;
      } else {
        status = b.error();
      }
      break;
    case FlagKind::Int:
      if (auto n = ParseInt(value)) {
        intValue = *n;
      } else {
        status = n.error();
      }
      break;
    case FlagKind::Text:
      // On the first call changed is still false, so a default is not kept as an earlier secret.
      // From the second call on, the old text is saved before it is wiped.
      if (secret && changed) {
        earlierSecrets.emplace_back(textValue);
        Wipe(textValue);
      }
      textValue = std::string(value);
      break;
    case FlagKind::TextList: listValue.emplace_back(value); break;
  }
  if (!status) {
    return MakeError("invalid argument " + base::Quote(value) + " for " +
                     base::Quote(DisplayName()) + " flag: " + status.error().message);
  }
  changed = true;
  return {};
}

std::string Flag::DisplayName() const {
  if (shorthand) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

namespace {
Flag MakeFlag(std::string name, char shorthand, FlagKind kind, std::string usage,
              std::string defValue) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.usage = std::move(usage);
  f.defValue = std::move(defValue);
  return f;
}
}  // namespace

Flag SwitchFlag(std::string name, char shorthand, std::string usage) {
  return MakeFlag(std::move(name), shorthand, FlagKind::Switch, std::move(usage), "false");
}

Flag TextFlag(std::string name, char shorthand, std::string defValue, std::string usage) {
  Flag f = MakeFlag(std::move(name), shorthand, FlagKind::Text, std::move(usage), defValue);
  f.textValue = std::move(defValue);
  return f;
}

Flag IntFlag(std::string name, char shorthand, int64_t defValue, std::string usage) {
  Flag f = MakeFlag(std::move(name), shorthand, FlagKind::Int, std::move(usage),
                    std::to_string(defValue));
  f.intValue = defValue;
  return f;
}

Flag TextListFlag(std::string name, char shorthand, std::string usage) {
  return MakeFlag(std::move(name), shorthand, FlagKind::TextList, std::move(usage), "");
}

std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> starts;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Both forms put eight characters before the long name, so the names line up with or without a
    // short form.
    std::string start =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (f->kind == FlagKind::Text) start += " string";
    if (f->kind == FlagKind::Int) start += " int";
    if (f->kind == FlagKind::TextList) start += " stringArray";
    width = std::max(width, start.size());
    starts.push_back(std::move(start));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = *flags[i];
    // With "  -p, --port int" (16 characters) as the longest start, it gets 3 blanks and "  -h,
    // --help" (12) gets 7.
    out += starts[i] + std::string(width - starts[i].size() + 3, ' ') + f.usage;
    // A default of "", 0 or false is not shown, and a list has none to show.
    if (f.kind == FlagKind::Text && !f.defValue.empty())
      out += " (default " + base::Quote(f.defValue) + ")";
    if (f.kind == FlagKind::Int && f.defValue != "0") out += " (default " + f.defValue + ")";
    if (f.kind == FlagKind::Switch && f.defValue != "false") out += " (default " + f.defValue + ")";
    out += '\n';
  }
  return out;
}

}  // namespace vkt::cmd
