/*
 * Splits a dialled address into host and port text and converts port text to a number. The two
 * steps are separate: SplitHostPort accepts "host:" with an empty port, which ParsePort then
 * refuses.
 */
#include "base/host_port.h"

#include <charconv>

namespace vkt::base {
namespace {

Error AddrError(const std::string& address, const std::string& why) {
  return MakeError("address " + address + ": " + why);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  const std::string missingPort = "missing port in address";
  const std::string tooManyColons = "too many colons in address";
  // The last colon is the candidate separator; "[::1]:443" has it at index 5, right after the
  // bracket at 4, giving "::1" and "443".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return AddrError(address, missingPort);
  std::string host;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return AddrError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddrError(address, missingPort);
    // "[::1]:4:3" has too many colons, while "[::1]x:4" lacks a port right after the bracket.
    if (end + 1 != colon)
      return AddrError(address, address[end + 1] == ':' ? tooManyColons : missingPort);
    host = address.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return AddrError(address, tooManyColons);
  }
  // The offsets skip the enclosing brackets already accepted, so another one anywhere is an error.
  if (address.find('[', noOpenFrom) != std::string::npos)
    return AddrError(address, "unexpected '[' in address");
  if (address.find(']', noCloseFrom) != std::string::npos)
    return AddrError(address, "unexpected ']' in address");
  return std::make_pair(host, address.substr(colon + 1));
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  uint16_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Reaching the end rejects "80x"; from_chars itself reports 65536 as out of range.
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vkt::base
