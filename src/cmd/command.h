#pragma once
// The command tree the parser works on: commands with a use line, short and long texts, options
// of their own and options inherited by their subcommands, and a run function.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/wiped.h"
#include "cmd/flag.h"

namespace vkt::cmd {

class Command;
// A command's work: returns the run's exit status.
using RunFn = std::function<int(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string shortText, std::string longText, RunFn run);

  // The first word of the use text.
  std::string Name() const;
  // The root's name, then the names down to this command, separated by blanks.
  std::string CommandPath() const;
  // The command path's parent part followed by the use text, plus " [flags]" when the command
  // has any options.
  std::string UseLine() const;

  const std::string& Use() const { return use_; }
  const std::string& ShortText() const { return short_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  const RunFn& Run() const { return run_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  // Options declared here and accepted by every subcommand too.
  void AddInheritedFlag(Flag flag) { inherited_.push_back(std::move(flag)); }
  void AddFlag(Flag flag) { local_.push_back(std::move(flag)); }
  // Once `count` arguments that are not options have been met, the next one that is not an
  // option and all after it are taken as they are, options or not (ssh's remote command after
  // user@host). 0: options anywhere.
  void SetVerbatimAfter(size_t count) { verbatimAfter_ = count; }
  size_t VerbatimAfter() const { return verbatimAfter_; }

  // The subcommand with exactly this name, or null.
  Command* FindChild(std::string_view name) const;

  // Options accepted here: its own and those its ancestors pass on. A subcommand shares the
  // values of the inherited ones with the command that declares them.
  Flag* Lookup(std::string_view name);
  Flag* LookupShort(char c);
  // Options shown under "Flags:" and under "Global Flags:".
  std::vector<const Flag*> OwnFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  // Values of options accepted here; the name must be one of them.
  const std::string& Text(std::string_view name);
  // A text option's value taken out: the option's own copy is wiped.
  Wiped<std::string> TakeText(std::string_view name);
  bool Switch(std::string_view name);
  const std::vector<std::string>& List(std::string_view name);
  int64_t Int(std::string_view name);
  bool Changed(std::string_view name);

  // Help output: the long (or short) text, an empty line, then the usage.
  std::string HelpText() const;
  // "Usage:" and the sections below it.
  std::string UsageText() const;

 private:
  // Own options first, then those inherited from the nearest ancestor up.
  template <class Match>
  Flag* Find(const Match& match);
  Flag& MustLookup(std::string_view name);

  std::string use_;
  std::string short_;
  std::string long_;
  RunFn run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> inherited_;
  std::vector<Flag> local_;
  size_t verbatimAfter_ = 0;
};

}  // namespace vkt::cmd
