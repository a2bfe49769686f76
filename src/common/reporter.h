#pragma once
// What the work of a command tells the user while it runs: progress lines, prompts, notices and
// server banners. The command gives the console; enrolment and the ssh client never write to it
// themselves, and failures travel as errors to the run's end (agent::Finish).

#include <string_view>

namespace vkt::common {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // One line on standard output, sent whole: several threads may report.
  virtual void Line(std::string_view text) = 0;
  // Text on standard output as it is: a prompt left on its line for the answer, or a block that
  // ends its own lines (help).
  virtual void Prompt(std::string_view text) = 0;
  // One line on standard error about the run itself while it goes on (what it waits for).
  virtual void Notice(std::string_view text) = 0;
  // A server's banner on standard error, as it is: the caller has made it safe for a terminal.
  virtual void Banner(std::string_view text) = 0;
};

}  // namespace vkt::common
