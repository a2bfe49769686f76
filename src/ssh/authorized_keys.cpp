/*
 * Reads public keys out of text, one per line, and writes a key back as such a line. Both parsers
 * go through ForEachKey, which cuts the text into lines and hands each one to ParseLine; that
 * tries the line as a bare key and then as options followed by a key. The callback's return value
 * decides whether reading stops at the first key or runs to the end.
 */
#include "authorized_keys.h"

#include <optional>

#include "internal/base64.h"

namespace vkt::ssh {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t FindBlank(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (IsBlank(s[i])) return i;
  return std::string_view::npos;
}

// "type base64 [comment]": the type name is taken from the blob, not from the first field.
bool ParseKeyFields(std::string_view line, AuthorizedKey& out) {
  size_t blank = FindBlank(line);
  if (blank == std::string_view::npos) return false;
  std::string_view rest = Trim(line.substr(blank));
  size_t end = FindBlank(rest);
  // Without a comment, end is npos and substr takes all of rest.
  std::string_view encoded = rest.substr(0, end);
  auto blob = DecodeBase64(encoded);
  if (!blob) return false;
  auto key = ParsePublicKey(*blob);
  if (!key) return false;
  // Nothing is written to out before both the decoding and the key parsing succeed, so ParseLine
  // can pass the same out to a second attempt.
  out.key = std::move(*key);
  out.comment = end == std::string_view::npos ? "" : std::string(Trim(rest.substr(end)));
  return true;
}

// The options field: comma-separated, ending at the first blank outside double quotes.
// Returns the options and what follows the field, or nothing on an unmatched quote.
bool SplitOptions(std::string_view line, std::vector<std::string>& options,
                  std::string_view& rest) {
  bool inQuote = false;
  size_t start = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    bool end = !inQuote && IsBlank(c);
    // Commas and blanks inside quotes do not split, and the quotes stay in the stored option:
    // a,b="x, y" followed by a blank gives a and b="x, y". Empty entries are dropped, so a,,b
    // gives two options.
    if ((c == ',' && !inQuote) || end) {
      if (i > start) options.emplace_back(line.substr(start, i - start));
      start = i + 1;
    }
    if (end) break;
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) inQuote = !inQuote;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  // An unclosed quote runs the loop to the end of the line, so it fails here just as a line with
  // nothing after its options does.
  if (i == line.size()) return false;
  rest = line.substr(i);
  return true;
}

bool ParseLine(std::string_view line, AuthorizedKey& out) {
  // The bare form has to come first, because SplitOptions would take the key type of a line
  // without options for an option.
  if (ParseKeyFields(line, out)) return true;
  std::vector<std::string> options;
  std::string_view rest;
  if (!SplitOptions(line, options, rest) || !ParseKeyFields(rest, out)) return false;
  out.options = std::move(options);
  return true;
}

// Calls `take` with the key of every line that yields one, in order, until it returns false.
template <class Take>
void ForEachKey(std::string_view text, Take take) {
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    AuthorizedKey out;
    if (ParseLine(line, out) && !take(std::move(out))) return;
  }
}

}  // namespace

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  std::optional<AuthorizedKey> first;
  ForEachKey(text, [&](AuthorizedKey key) {
    first = std::move(key);
    return false;
  });
  if (!first) return MakeError("ssh: no key found");
  return std::move(*first);
}

std::vector<AuthorizedKey> ParseAuthorizedKeys(std::string_view text) {
  std::vector<AuthorizedKey> keys;
  ForEachKey(text, [&](AuthorizedKey key) {
    keys.push_back(std::move(key));
    return true;
  });
  return keys;
}

std::string MarshalAuthorizedKey(const PublicKey& key) {
  return key.Type() + " " + EncodeBase64(key.Marshal()) + "\n";
}

}  // namespace vkt::ssh
