#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "common/context.h"
#include "common/moment.h"
#include "enrol/state_facts.h"

namespace vkt::agent {

struct StatusOptions {
  bool json = false;  // one JSON object instead of lines for a person
};

// `vkt status`: what the state directory holds, read under the state lock as a reader. Fails
// (status 1, the reason on standard error) unless the user certificate is there and valid now.
Status ShowStatus(const StatusOptions& options, const common::Context& ctx);

// Why the user certificate cannot be used now, as the line for standard error; nullopt when it
// can.
std::optional<std::string> NotLoggedInLine(const enrol::StateFacts& facts,
                                           const common::Moment& now);

}  // namespace vkt::agent
