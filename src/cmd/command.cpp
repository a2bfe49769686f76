/*
 * Implements a tree of commands with their options and help text. AddCommand links a child to its
 * parent, and paths, option lookup and the list of global flags all follow those parent links
 * upwards. The typed getters go through MustLookup, which throws for an option that cannot be
 * found, and read the value stored in the Flag itself. HelpText puts the description before
 * UsageText, which builds its sections from the same tree.
 */
#include "cmd/command.h"

#include <algorithm>

#include <stdexcept>

namespace vkt::cmd {
namespace {

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

Command::Command(std::string use, std::string shortText, std::string longText, RunFn run)
    : use_(std::move(use)),
      short_(std::move(shortText)),
      long_(std::move(longText)),
      run_(std::move(run)) {}

// The name is the first word of the use text; without a blank, find gives npos and substr keeps it
// all.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  const bool hasFlags = !OwnFlags().empty() || !InheritedFlags().empty();
  // A use text that already places "[flags]" itself does not get a second one.
  if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// Takes ownership of the child. The returned reference stays valid as more children are added,
// because the list holds pointers rather than the commands themselves.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

template <class Match>
Flag* Command::Find(const Match& match) {
  for (Flag& f : local_) {
    if (match(f)) return &f;
  }
  // Starts at this command, whose inherited_ flags apply to itself as well as to its descendants.
  // The nearest match wins over one further up.
  for (Command* c = this; c; c = c->parent_) {
    for (Flag& f : c->inherited_) {
      if (match(f)) return &f;
    }
  }
  return nullptr;
}

Flag* Command::Lookup(std::string_view name) {
  return Find([&](const Flag& f) { return f.name == name; });
}

Flag* Command::LookupShort(char c) {
  return Find([&](const Flag& f) { return f.shorthand == c; });
}

std::vector<const Flag*> Command::OwnFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : inherited_) out.push_back(&f);
  for (const Flag& f : local_) out.push_back(&f);
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Starts at the parent, since this command's own inherited_ flags are listed by OwnFlags.
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const Flag& f : c->inherited_) out.push_back(&f);
  }
  return out;
}

Flag& Command::MustLookup(std::string_view name) {
  Flag* f = Lookup(name);
  // A run function asking for an option its command lacks is a programming error.
  if (!f) {
    throw std::logic_error("internal error: no option --" + std::string(name) + " on " +
                           CommandPath());
  }
  return *f;
}

const std::string& Command::Text(std::string_view name) { return MustLookup(name).textValue; }
Wiped<std::string> Command::TakeText(std::string_view name) {
  Flag& flag = MustLookup(name);
  // Copy first, then wipe the flag's text, so the returned object holds the value alone. A second
  // call yields an empty text, while Changed still answers as before.
  Wiped<std::string> value(flag.textValue);
  Wipe(flag.textValue);
  return value;
}
bool Command::Switch(std::string_view name) { return MustLookup(name).switchValue; }
const std::vector<std::string>& Command::List(std::string_view name) {
  return MustLookup(name).listValue;
}
int64_t Command::Int(std::string_view name) { return MustLookup(name).intValue; }
bool Command::Changed(std::string_view name) { return MustLookup(name).changed; }

std::string Command::HelpText() const {
  std::string out;
  const std::string& text = long_.empty() ? short_ : long_;
  if (!text.empty()) out += TrimTrailingSpace(text) + "\n\n";
  return out + UsageText();
}

std::string Command::UsageText() const {
  std::string out = "Usage:";
  // A command without a run function only groups others, so it gets no usage line of its own.
  if (run_) out += "\n  " + UseLine();
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    // Names are padded to at least 11 characters: with "login" as the longest, descriptions start
    // after 2 + 11 + 1 = 14 characters.
    size_t pad = 11;
    for (const auto& c : children_) {
      sorted.push_back(c.get());
      pad = std::max(pad, c->Name().size());
    }
    // Sorts a list of pointers, leaving children_ in the order of registration.
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out += "\n\nAvailable Commands:";
    for (const Command* c : sorted) {
      std::string name = c->Name();
      name.resize(pad, ' ');
      out += "\n  " + name + " " + c->ShortText();
    }
  }
  if (const auto own = OwnFlags(); !own.empty()) {
    // Trailing whitespace is trimmed so that the next section's own line feeds alone set the gap.
    out += "\n\nFlags:\n" + TrimTrailingSpace(FlagUsages(own));
  }
  if (const auto inherited = InheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimTrailingSpace(FlagUsages(inherited));
  }
  if (!children_.empty()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

}  // namespace vkt::cmd
