#pragma once
// Double-quoted text with backslash escapes, in the form that log lines, parser messages and help
// defaults share: printable characters (non-ASCII ones included) as they are, \" \\ \a \b \f \n
// \r \t \v, \xNN for other control bytes and for bytes that are not valid UTF-8, \uNNNN or
// \UNNNNNNNN for other non-printable characters.

#include <string>
#include <string_view>

namespace vkt::common {

// One decoded UTF-8 character: `width` bytes long; an invalid sequence reads as one byte with
// `valid` false.
struct Utf8Char {
  char32_t code = 0;
  size_t width = 1;
  bool valid = false;
};
Utf8Char DecodeUtf8(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintable(char32_t c);

// "text" with escapes.
std::string Quote(std::string_view text);

// 'c' with escapes, for a single character.
std::string QuoteChar(char32_t c);

}  // namespace vkt::common
