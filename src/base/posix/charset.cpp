#include "base/charset.h"

#include <locale.h>
#include <wctype.h>

namespace vkt::base {

bool IsPrintableCharacter(char32_t c) {
  // The C.UTF-8 tables whatever the process's locale, so the answer does not depend on LANG.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (locale == locale_t{}) return true;
  return iswprint_l(static_cast<wint_t>(c), locale) != 0;
}

}  // namespace vkt::base
