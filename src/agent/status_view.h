#pragma once
// The two forms of `vkt status`: lines for a person, and one JSON object for scripts.

#include <string>
#include <vector>

#include "common/moment.h"
#include "enrol/state_facts.h"

namespace vkt::agent {

// The lines for a person; server-given texts (subjects, key IDs, principals) made terminal-safe.
std::vector<std::string> StatusLines(const std::string& stateDir, const enrol::StateFacts& facts,
                                     const common::Moment& now);

// The JSON object, indented, with the member names README's "Am I logged in?" lists.
std::string StatusJson(const std::string& stateDir, const enrol::StateFacts& facts,
                       const common::Moment& now);

}  // namespace vkt::agent
