#pragma once
// UTF-8, read and written one character at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace vkt::base {

// One decoded UTF-8 character: `width` bytes long; an invalid sequence (a stray byte, an overlong
// form, a surrogate, a value beyond U+10FFFF, a cut-off sequence) reads as its first byte alone
// with `valid` false.
struct Utf8Char {
  char32_t code = 0;
  size_t width = 1;
  bool valid = false;
};
Utf8Char DecodeUtf8(std::string_view s);

// Appends the UTF-8 form of `c`, which must be a Unicode scalar value.
void AppendUtf8(char32_t c, std::string& out);

}  // namespace vkt::base
