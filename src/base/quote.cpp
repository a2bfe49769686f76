#include "base/quote.h"

#include <algorithm>

#include "base/charset.h"
#include "base/utf8.h"

namespace vkt::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Spaces, invisible format characters and private-use characters count as printable in the C
// library's tables but must be escaped so that a log line shows what is really there.
bool IsSpaceFormatOrPrivate(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// `raw` is the character's UTF-8 form, written as it is when the character is printable.
void AppendEscaped(std::string& out, char32_t c, std::string_view raw, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (IsPrintable(c)) {
    out += raw;
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    AppendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    AppendHex(out, c, 4);
  } else {
    out += "\\U";
    AppendHex(out, c, 8);
  }
}

// Characters that change the order or the look of the text around them without showing: bidi
// marks, embeddings, overrides and isolates, zero-width characters, line and paragraph
// separators.
bool IsInvisibleLayout(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Whether a valid character at the start of `rest` goes to the terminal as it is.
bool ShownAsItIs(char32_t c, std::string_view rest, bool keepLines, Charset charset) {
  if (keepLines && (c == '\n' || c == '\t')) return true;
  if (keepLines && c == '\r') return rest.size() > 1 && rest[1] == '\n';
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x80) return true;
  return charset == Charset::Utf8 && c > 0x9F && !IsInvisibleLayout(c);
}

void AppendOctal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c < 0xA0 || IsSpaceFormatOrPrivate(c)) return false;
  return IsPrintableCharacter(c);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Utf8Char ch = DecodeUtf8(text);
    if (!ch.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      AppendEscaped(out, ch.code, text.substr(0, ch.width), '"');
    }
    text.remove_prefix(ch.width);
  }
  return out + "\"";
}

std::string QuoteChar(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string utf8;
  AppendUtf8(c, utf8);
  std::string out = "'";
  AppendEscaped(out, c, utf8, '\'');
  return out + "'";
}

std::string TerminalSafe(std::string_view text, bool keepLines, Charset charset) {
  return TerminalSafeHead(text, keepLines, charset, std::string_view::npos).shown;
}

TerminalHead TerminalSafeHead(std::string_view text, bool keepLines, Charset charset,
                              size_t limit) {
  TerminalHead head;
  head.shown.reserve(std::min(text.size(), limit));
  std::string piece;
  while (!text.empty()) {
    const Utf8Char ch = DecodeUtf8(text);
    const std::string_view raw = text.substr(0, ch.width);
    piece.clear();
    if (ch.valid && ShownAsItIs(ch.code, text, keepLines, charset)) {
      piece = raw;
    } else {
      for (const char b : raw) AppendOctal(piece, static_cast<unsigned char>(b));
    }
    if (piece.size() > limit - head.shown.size()) break;
    head.shown += piece;
    text.remove_prefix(ch.width);
  }
  head.leftOut = text.size();
  return head;
}

}  // namespace vkt::base
