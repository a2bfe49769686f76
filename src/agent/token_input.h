#pragma once
// The auth token from where other users cannot read it: standard input (`--token -`) or the
// VKT_TOKEN variable, rather than the process's arguments.

#include <string>

#include "base/result.h"
#include "base/wiped.h"
#include "common/reporter.h"

namespace vkt::agent {

// The longest token taken from standard input.
inline constexpr size_t kMaxInputToken = 64 * 1024;

// The token on standard input: typed without echo after a prompt on a terminal, otherwise the
// first line of the input. Its line end is dropped. No token, or one longer than kMaxInputToken,
// fails with a line of its own.
Result<Wiped<std::string>> ReadTokenFromInput(common::Reporter& reporter);

}  // namespace vkt::agent
