#include "base/charset.h"

#include <windows.h>

namespace vkt::base {

bool IsPrintableCharacter(char32_t c) {
  // The system's tables describe UTF-16 units one at a time, so they can only answer for the
  // Basic Multilingual Plane.
  if (c > 0xFFFF) return true;
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return true;
  return (type & C1_DEFINED) != 0 && (type & C1_CNTRL) == 0;
}

}  // namespace vkt::base
