#pragma once
// What the work of a command tells the user while it runs: progress lines and prompts. The
// command gives the console; enrolment and the ssh client never write to it themselves.

#include <string_view>

namespace vkt::common {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // One line on standard output, sent whole: several threads may report.
  virtual void Line(std::string_view text) = 0;
  // A prompt on standard output, left on its line for the answer.
  virtual void Prompt(std::string_view text) = 0;
  // One line on standard error about the run itself while it goes on (what it waits for).
  virtual void Notice(std::string_view text) = 0;
};

}  // namespace vkt::common
