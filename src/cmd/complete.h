#pragma once
// Shell completion: what may stand at the end of a partly typed command line. The shells' scripts
// reach it through the parser's hidden entry, `vkt __complete WORD... CURRENT`.

#include <string>
#include <vector>

#include "cmd/command.h"

namespace vkt::cmd {

// The first argument that turns a run into a completion request. It is no command of the tree,
// so no help text, suggestion or parser message ever shows it.
inline constexpr char kCompleteEntry[] = "__complete";

// The words that may replace the last of `words` (the word being typed, possibly empty), given
// the words before it: commands, the options of the command at hand, the state directory's files
// for an option that names one (from a directory that the commands would take, and only names
// that a terminal shows as they are), help topics. Nothing after "--". Sorted; creates nothing.
std::vector<std::string> Completions(Command& root, const std::vector<std::string>& words);

}  // namespace vkt::cmd
