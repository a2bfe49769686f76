#include "cmd/complete.h"

#include <algorithm>
#include <string_view>

#include "agent/log_file.h"
#include "base/quote.h"

namespace vkt::cmd {
namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool TakesValue(const Flag* f) { return f && f->kind != FlagKind::Switch; }

// A name the shell would show otherwise than it is: control characters (a line feed splits a
// name in two), bytes that are not UTF-8, characters that reorder or hide text.
bool ShownAsItIs(const std::string& name) {
  return base::TerminalSafe(name, false, base::Charset::Utf8) == name;
}

// The state directory's files whose names begin with `typed`, from a directory that every
// command would take (one that another user controls gives nothing).
std::vector<std::string> StateFiles(std::string_view typed) {
  std::vector<std::string> out;
  auto state = agent::LookAtState();
  if (!state) return out;
  auto names = state->handle->FileNames();
  if (!names) return out;
  for (std::string& name : *names) {
    if (HasPrefix(name, typed) && ShownAsItIs(name)) out.push_back(std::move(name));
  }
  return out;
}

// Values for `flag`, each preceded by `lead` (the "--name=" of a value typed in the same word).
std::vector<std::string> Values(const Flag& flag, std::string_view typed, const std::string& lead) {
  std::vector<std::string> out;
  for (const std::string& choice : flag.choices) {
    if (HasPrefix(choice, typed)) out.push_back(lead + choice);
  }
  if (!flag.namesStateFile) return out;
  for (const std::string& name : StateFiles(typed)) out.push_back(lead + name);
  return out;
}

std::vector<std::string> Options(const Command& cmd, std::string_view typed) {
  std::vector<const Flag*> flags = cmd.OwnFlags();
  const std::vector<const Flag*> inherited = cmd.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  std::vector<std::string> out;
  for (const Flag* f : flags) {
    if (HasPrefix("--" + f->name, typed)) out.push_back("--" + f->name);
  }
  return out;
}

std::vector<std::string> CommandNames(const Command& parent, std::string_view typed) {
  std::vector<std::string> out;
  for (const auto& child : parent.Children()) {
    if (HasPrefix(child->Name(), typed)) out.push_back(child->Name());
  }
  return out;
}

std::vector<std::string> Candidates(Command& root, const std::vector<std::string>& words) {
  const std::string typed = words.empty() ? "" : words.back();
  Command* cmd = &root;
  // The next word is an option's value; the option, when it is one the command has.
  bool valueNext = false;
  const Flag* valueOf = nullptr;
  size_t positionals = 0;
  // The finished words, read as the parser reads them: options with their values (an unknown
  // option is taken to have one), the command named, the rest positional.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (valueNext) {
      valueNext = false;
    } else if (w == "--") {
      return {};
    } else if (HasPrefix(w, "--")) {
      if (w.find('=') != std::string::npos) continue;
      valueOf = cmd->Lookup(std::string_view(w).substr(2));
      valueNext = !valueOf || TakesValue(valueOf);
    } else if (w.size() > 1 && w[0] == '-') {
      // A group of short options: the first that takes a value takes the rest of the group, or
      // the next word when it stands last.
      for (size_t j = 1; j < w.size(); ++j) {
        valueOf = cmd->LookupShort(w[j]);
        if (valueOf && !TakesValue(valueOf)) continue;
        valueNext = j + 1 == w.size();
        break;
      }
    } else if (Command* child = positionals == 0 && !cmd->Parent() ? cmd->FindChild(w) : nullptr) {
      cmd = child;
    } else if (++positionals > cmd->VerbatimAfter() && cmd->VerbatimAfter()) {
      return {};  // what follows is taken as it is
    }
  }
  if (valueNext) return valueOf ? Values(*valueOf, typed, "") : std::vector<std::string>{};
  if (HasPrefix(typed, "--")) {
    if (const size_t eq = typed.find('='); eq != std::string::npos) {
      const Flag* f = cmd->Lookup(std::string_view(typed).substr(2, eq - 2));
      return f ? Values(*f, std::string_view(typed).substr(eq + 1), typed.substr(0, eq + 1))
               : std::vector<std::string>{};
    }
  }
  if (HasPrefix(typed, "-")) return Options(*cmd, typed);
  if (positionals > 0) return {};
  if (!cmd->Parent()) return CommandNames(*cmd, typed);
  // The help command's topics are the commands it can describe.
  if (cmd->Name() == "help") return CommandNames(root, typed);
  return {};
}

}  // namespace

std::vector<std::string> Completions(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> out = Candidates(root, words);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vkt::cmd
