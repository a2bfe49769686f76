/*
 * Obtains the auth token from standard input, by a prompt on a terminal and by reading bytes
 * otherwise. Both paths return a Wiped string, and ReadTokenFromInput turns an empty one into an
 * error for either.
 */
#include "agent/token_input.h"

#include <cstdint>
#include <span>

#include "platform/file.h"
#include "platform/terminal.h"

namespace vkt::agent {
namespace {

Result<Wiped<std::string>> TypedToken(common::Reporter& reporter) {
  reporter.Prompt("Enter the auth token: ");
  auto line = platform::ReadPassword();
  // Ends the prompt's line before either outcome, so that an error starts on a line of its own.
  reporter.Line("");
  if (!line) return Told("Error: Failed reading the auth token.");
  Wiped<std::string> token;
  token.value.swap(*line);
  return token;
}

// Reads into a buffer reserved once, so that no shorter copy of the token is left behind.
Result<Wiped<std::string>> FirstLine() {
  Wiped<std::string> token;
  token.value.reserve(kMaxInputToken + 1);
  uint8_t byte = 0;
  for (;;) {
    // Reading single bytes leaves whatever follows the newline unread on the descriptor.
    auto n = platform::ReadDescriptor(0, std::span<uint8_t>(&byte, 1));
    if (!n || *n == 0 || byte == '\n') break;
    if (token.value.size() == kMaxInputToken) {
      return Told("Error: The auth token on standard input is longer than " +
                  std::to_string(kMaxInputToken) + " bytes.");
    }
    token.value += static_cast<char>(byte);
  }
  // Input with CR LF line ends leaves the CR behind, since the loop stops at LF.
  if (!token.value.empty() && token.value.back() == '\r') token.value.pop_back();
  return token;
}

}  // namespace

Result<Wiped<std::string>> ReadTokenFromInput(common::Reporter& reporter) {
  auto token = platform::StdinIsTerminal() ? TypedToken(reporter) : FirstLine();
  if (token && token->value.empty()) return Told("Error: No auth token on standard input.");
  return token;
}

}  // namespace vkt::agent
