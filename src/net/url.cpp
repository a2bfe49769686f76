/*
 * Converts between raw query text and decoded pairs, and checks a host with its optional port
 * before it goes into a URL. ParseQuery cuts the raw text at its separators first and decodes each
 * half through FormDecode afterwards, so an escaped "&" or "=" stays data. FormDecode reports a
 * broken escape as nullopt, which ParseQuery turns into one dropped pair while the rest of the
 * query goes on.
 */
#include "net/url.h"

#include <cctype>
#include <optional>

namespace vkt::net {
namespace {
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the "%": for "%4", i + 2 is 2, equal to the size, so decoding
      // fails before anything past the end is read.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string FormEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that byte 0xE9 shifts to index 14 and gives "%E9"; a negative char would index
  // before kHex.
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // Moves on before the checks below, whose continue would otherwise repeat the same piece
    // forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
    const size_t eq = piece.find('=');
    auto key = FormDecode(piece.substr(0, eq));
    auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::vector<std::string> QueryValues(const std::vector<std::pair<std::string, std::string>>& query,
                                     std::string_view key) {
  std::vector<std::string> values;
  for (const auto& [k, v] : query) {
    if (k == key) values.push_back(v);
  }
  return values;
}

Status CheckHostPort(std::string_view name) {
  const Error bad = MakeError("invalid Auth Server name \"" + std::string(name) +
                              "\": want a host name with an optional :port");
  std::string_view host = name;
  std::string_view port;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos || close == 1) return bad;
    for (char c : name.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return bad;
    }
    host = name.substr(0, close + 1);
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad;
      port = rest.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails: "fe80::1" leaves ":1" as the port, and its colon is
    // no digit.
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
      host = name.substr(0, colon);
      port = name.substr(colon + 1);
    }
    if (host.empty()) return bad;
    for (unsigned char c : host) {
      if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return bad;
    }
  }
  // Five digits are at most 99999, so std::stoi below cannot overflow.
  if (port.size() > 5) return bad;
  for (unsigned char c : port) {
    if (!std::isdigit(c)) return bad;
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return bad;
  return {};
}

}  // namespace vkt::net
