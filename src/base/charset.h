#pragma once
// The system's character tables. posix/charset.cpp and windows/charset.cpp.

namespace vkt::base {

// Whether the system's tables call the character (beyond ASCII) printable; true when they cannot
// tell, so that an unknown character is shown rather than escaped.
bool IsPrintableCharacter(char32_t c);

}  // namespace vkt::base
