/*
 * Takes one command line from raw arguments to exit status. ExecuteCommand first answers
 * completion requests, then lets Traverse walk down the command tree, parsing the options met
 * before a subcommand's name on the way. ParseFlags reads what is left for the command found,
 * setting values in the tree's own Flag objects and collecting the other words. Help requests and
 * unknown command names are handled next, and secrets are cleared from the arguments just before
 * the run function is called. The help command finds its topic with a walk of its own, FindByPath,
 * which sets no option values.
 */
#include "cmd/parser.h"

#include <algorithm>
#include <cstdio>

#include <openssl/crypto.h>

#include "base/quote.h"
#include "cmd/complete.h"

namespace vkt::cmd {
namespace {

// The parser's own output, whole and at once.
void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool Contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// An unknown option (null) is no switch, so the walks below take the word after it as its value
// rather than as a command name.
bool IsSwitch(const Flag* f) { return f && f->kind == FlagKind::Switch; }

bool LongIsSwitch(Command& cmd, std::string_view name) { return IsSwitch(cmd.Lookup(name)); }
bool ShortIsSwitch(Command& cmd, std::string_view letters) {
  return letters.size() == 1 && IsSwitch(cmd.LookupShort(letters[0]));
}

// "--name" or "--name=value" (`s` without its two hyphens).
Status ParseLong(Command& cmd, std::string_view s, std::vector<std::string>& rest) {
  const std::string_view typed = s;
  std::string_view name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return MakeError("bad flag syntax: " + std::string(typed));
  }
  // The first '=' splits, so "--name=a=b" gives "a=b", and "--name=" gives an empty value instead
  // of taking the next word.
  const size_t eq = name.find('=');
  const bool hasValue = eq != std::string_view::npos;
  std::string_view value = hasValue ? name.substr(eq + 1) : std::string_view{};
  if (hasValue) name = name.substr(0, eq);
  Flag* flag = cmd.Lookup(name);
  if (!flag) return MakeError("unknown flag: --" + std::string(name));
  if (hasValue) return flag->Set(value);
  if (flag->kind == FlagKind::Switch) return flag->Set("true");
  if (rest.empty()) return MakeError("flag needs an argument: " + std::string(typed));
  // Copied before the erase destroys the element. The word is taken even when it starts with a
  // hyphen.
  const std::string next = rest.front();
  rest.erase(rest.begin());
  return flag->Set(next);
}

// "-abc": a group of short options, the last of which may carry its value.
Status ParseShort(Command& cmd, std::string_view s, std::vector<std::string>& rest) {
  std::string_view letters = s.substr(1);
  while (!letters.empty()) {
    const char c = letters[0];
    Flag* flag = cmd.LookupShort(c);
    if (!flag) {
      return MakeError("unknown shorthand flag: " + base::QuoteChar(static_cast<unsigned char>(c)) +
                       " in -" + std::string(letters));
    }
    Status status;
    // Tested before the kind, so that a switch can be given as "-v=false". With v a switch and p
    // taking a value, "-vp22" sets v, drops it from letters, then gives p "22".
    if (letters.size() > 2 && letters[1] == '=') {
      status = flag->Set(letters.substr(2));
      letters = {};
    } else if (flag->kind == FlagKind::Switch) {
      status = flag->Set("true");
      letters.remove_prefix(1);
    } else if (letters.size() > 1) {
      status = flag->Set(letters.substr(1));
      letters = {};
    } else if (!rest.empty()) {
      const std::string next = rest.front();
      rest.erase(rest.begin());
      status = flag->Set(next);
      letters = {};
    } else {
      return MakeError("flag needs an argument: " + base::QuoteChar(static_cast<unsigned char>(c)) +
                       " in -" + std::string(letters));
    }
    if (!status) return status;
  }
  return {};
}

// Parses the options of `cmd` among `args` (anywhere, or up to the command's verbatim part); "--"
// ends them. The other arguments are returned in `positional`.
Status ParseFlags(Command& cmd, std::vector<std::string> args,
                  std::vector<std::string>& positional) {
  while (!args.empty()) {
    // A copy of its own, as ParseLong and ParseShort hold views into it while they erase words
    // from args.
    const std::string s = args.front();
    args.erase(args.begin());
    if (s.size() < 2 || s[0] != '-') {
      // Tested before the push. With a count of 1, "host ls -l" first stores host, then meets ls
      // with one word already stored and takes ls and -l unread.
      const bool verbatim = cmd.VerbatimAfter() && positional.size() == cmd.VerbatimAfter();
      positional.push_back(s);
      if (verbatim) {
        positional.insert(positional.end(), args.begin(), args.end());
        return {};
      }
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin(), args.end());
      return {};
    }
    Status status = s[1] == '-' ? ParseLong(cmd, s, args) : ParseShort(cmd, s, args);
    if (!status) return status;
  }
  return {};
}

bool IsFlagArg(std::string_view a) {
  return (a.size() >= 3 && HasPrefix(a, "--")) || (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

// Finds the command the arguments name. The options met before a subcommand's name are parsed
// against the command above it; the command found receives the arguments after its name.
Status Traverse(Command& cmd, const std::vector<std::string>& args, Command*& found,
                std::vector<std::string>& foundArgs) {
  std::vector<std::string> flags;
  bool inFlag = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (HasPrefix(a, "--") && !Contains(a, '=')) {
      // An option that is not a switch claims the next word, so a value that happens to equal a
      // subcommand's name is not followed as one.
      inFlag = !LongIsSwitch(cmd, std::string_view(a).substr(2));
      flags.push_back(a);
      continue;
    }
    if (HasPrefix(a, "-") && !Contains(a, '=') && a.size() == 2 &&
        !ShortIsSwitch(cmd, std::string_view(a).substr(1))) {
      inFlag = true;
      flags.push_back(a);
      continue;
    }
    if (inFlag) {
      inFlag = false;
      flags.push_back(a);
      continue;
    }
    if (IsFlagArg(a)) {
      flags.push_back(a);
      continue;
    }
    Command* next = cmd.FindChild(a);
    if (!next) break;
    std::vector<std::string> positional;
    if (Status status = ParseFlags(cmd, flags, positional); !status) return status;
    return Traverse(*next, std::vector<std::string>(args.begin() + i + 1, args.end()), found,
                    foundArgs);
  }
  found = &cmd;
  // The options gathered in flags have not been parsed at this level, so all of args goes back for
  // the caller to parse. For "-v ssh host -p 22", with v a switch and ssh a subcommand, -v is set
  // on the way and ssh receives "host -p 22".
  foundArgs = args;
  return {};
}

// The words of `args` that are not options or option values.
std::vector<std::string> StripFlags(Command& cmd, std::vector<std::string> args) {
  std::vector<std::string> words;
  while (!args.empty()) {
    const std::string s = args.front();
    args.erase(args.begin());
    if (s == "--") break;
    const bool longWithValue = HasPrefix(s, "--") && !Contains(s, '=') &&
                               !LongIsSwitch(cmd, std::string_view(s).substr(2));
    const bool shortWithValue = HasPrefix(s, "-") && !Contains(s, '=') && s.size() == 2 &&
                                !ShortIsSwitch(cmd, std::string_view(s).substr(1));
    if (longWithValue || shortWithValue) {
      // With at most the option's value left, no further word can follow.
      if (args.size() <= 1) break;
      args.erase(args.begin());
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// The command that a path of names leads to, as the help command reads it.
Command* FindByPath(Command& root, const std::vector<std::string>& args) {
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  for (;;) {
    // Read again for each command, as which options take a value depends on the command.
    const std::vector<std::string> words = StripFlags(*cmd, rest);
    if (words.empty()) break;
    Command* next = cmd->FindChild(words[0]);
    // Below a subcommand, a word that names no child is ignored and the deepest command found is
    // described.
    if (!next) break;
    rest.erase(std::find(rest.begin(), rest.end(), words[0]));
    cmd = next;
  }
  // A root with subcommands does not take a word that names none of them.
  if (!cmd->Parent() && !cmd->Children().empty() && !StripFlags(*cmd, rest).empty()) return nullptr;
  return cmd;
}

// A text in backquotes when it can stand in them, else in double quotes.
std::string BackQuote(const std::string& s) {
  bool plain = true;
  for (std::string_view rest = s; !rest.empty();) {
    const base::Utf8Char ch = base::DecodeUtf8(rest);
    // One such character rules out backquotes for the whole text: a backquote would end the
    // quoting early, and a byte order mark or a control character other than a tab would not be
    // seen.
    if (!ch.valid || ch.code == '`' || ch.code == 0xFEFF || (ch.code < 0x20 && ch.code != '\t') ||
        ch.code == 0x7F) {
      plain = false;
      break;
    }
    rest.remove_prefix(ch.width);
  }
  return plain ? "`" + s + "`" : base::Quote(s);
}

// An unknown topic is not a failure: the usage follows, and the status is 0.
int RunHelpCommand(Command& help, const std::vector<std::string>& args) {
  Command& root = help.Root();
  Command* target = FindByPath(root, args);
  if (!target) {
    std::string topics = "[";
    for (size_t i = 0; i < args.size(); ++i) topics += (i ? " " : "") + BackQuote(args[i]);
    Write(stderr, "Unknown help topic " + topics + "]\n" + root.UsageText());
    return 0;
  }
  Write(stdout, target->HelpText());
  return 0;
}

// Counts the single-byte insertions, deletions and replacements that turn a into b. After each
// outer step, row[j] is the distance from the bytes of a read so far to the first j bytes of b, so
// one row does the work of a table. "lgoin" to "login" gives 2, as a swap costs two edits.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void PrintError(const std::string& message) { Write(stderr, "Error: " + message + "\n"); }

}  // namespace

// Adds nothing to a root without subcommands or with a help command already, so a second call on
// the same tree changes nothing.
void AddHelpCommand(Command& root) {
  if (root.Children().empty() || root.FindChild("help")) return;
  root.AddCommand(std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + root.Name() +
          " help [path to command] for full details.",
      RunHelpCommand));
}

std::vector<std::string> Suggestions(const Command& cmd, std::string_view typed) {
  std::vector<std::string> out;
  const std::string lowerTyped = ToLower(typed);
  for (const auto& child : cmd.Children()) {
    const std::string name = child->Name();
    if (name == "help") continue;  // offered by the parser, not a command to suggest
    const std::string lowerName = ToLower(name);
    // Either a near miss or an unfinished name: "lgoin" is two edits from "login", and "lo" is its
    // beginning.
    if (EditDistance(lowerTyped, lowerName) <= 2 || HasPrefix(lowerName, lowerTyped)) {
      out.push_back(name);
    }
  }
  return out;
}

// Overwrites the secret with zero bytes in place, only where it ends the argument. That covers a
// word of its own, "-nabc" and "--name=abc", where the last 3 of 10 bytes are cleared and the
// option's name stays. The length check keeps the end pointer from falling before arg.
// OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
// again.
void WipeSecretIn(char* arg, size_t size, std::string_view secret) {
  if (secret.empty() || size < secret.size()) return;
  char* end = arg + size - secret.size();
  if (std::string_view(end, secret.size()) == secret) OPENSSL_cleanse(end, secret.size());
}

namespace {

// Every value a secret option was given, out of the arguments: the longest first, as wiping a
// shorter one that ends another would leave the rest of that one in place.
void ForgetSecretValues(Flag& flag, std::vector<std::string>& cmdArgs,
                        const std::function<void(std::string_view secret)>& forgetSecret) {
  // These are views into the flag's own strings, so earlierSecrets may be cleared only after the
  // loop. textValue is left for the run function.
  std::vector<std::string_view> values{flag.textValue};
  for (const Wiped<std::string>& earlier : flag.earlierSecrets) values.push_back(earlier.value);
  // With "xabc" and "abc" given, clearing "abc" first would turn the other argument into x and
  // three zero bytes, which no longer matches "xabc".
  std::sort(values.begin(), values.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view value : values) {
    if (value.empty()) continue;
    for (std::string& arg : cmdArgs) WipeSecretIn(arg.data(), arg.size(), value);
    if (forgetSecret) forgetSecret(value);
  }
  flag.earlierSecrets.clear();
}

}  // namespace

int ExecuteCommand(Command& root, const std::vector<std::string>& args,
                   const std::function<void(std::string_view secret)>& forgetSecret) {
  // Must come before the completion request and the walk, or "help" would not be found among the
  // commands.
  AddHelpCommand(root);
  // The shells' completion scripts ask here; nothing runs and nothing is written.
  if (!args.empty() && args[0] == kCompleteEntry) {
    std::string lines;
    for (const std::string& word :
         Completions(root, std::vector<std::string>(args.begin() + 1, args.end())))
      lines += word + '\n';
    Write(stdout, lines);
    return 0;
  }
  Command* cmd = nullptr;
  std::vector<std::string> cmdArgs;
  if (Status status = Traverse(root, args, cmd, cmdArgs); !status) {
    PrintError(status.error().message);
    Write(stderr, "Run '" + root.CommandPath() + " --help' for usage.\n");
    return 1;
  }
  std::vector<std::string> positional;
  if (Status status = ParseFlags(*cmd, cmdArgs, positional); !status) {
    PrintError(status.error().message);
    return 1;
  }
  // Checked after parsing, so a bad option is reported even next to a help request, and before the
  // other words are judged, so that extra words do not prevent the help.
  if (const Flag* help = cmd->Lookup("help"); help && help->switchValue) {
    Write(stdout, cmd->HelpText());
    return 0;
  }
  // Only a root with subcommands refuses leftover words; a subcommand gets them as its arguments.
  if (!cmd->Parent() && !cmd->Children().empty() && !positional.empty()) {
    std::string message =
        "unknown command " + base::Quote(positional[0]) + " for " + base::Quote(cmd->CommandPath());
    if (const auto suggestions = Suggestions(*cmd, positional[0]); !suggestions.empty()) {
      message += "\n\nDid you mean this?\n";
      for (const std::string& s : suggestions) message += "\t" + s + "\n";
    }
    PrintError(message);
    return 1;
  }
  // OwnFlags gives const pointers, so the option is looked up again by name to be changed.
  for (const Flag* own : cmd->OwnFlags()) {
    if (own->secret) ForgetSecretValues(*cmd->Lookup(own->name), cmdArgs, forgetSecret);
  }
  return cmd->Run() ? cmd->Run()(*cmd, positional) : 0;
}

}  // namespace vkt::cmd
