#pragma once
// Double-quoted text with backslash escapes, in the form that log lines, parser messages, help
// defaults and the SSH engine's error texts share: printable characters (non-ASCII ones
// included) as they are, \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable characters.

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vkt::base {

// True for letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintable(char32_t c);

// "text" with escapes.
std::string Quote(std::string_view text);

// 'c' with escapes, for a single character.
std::string QuoteChar(char32_t c);

// The character set a terminal shows text in. On one that is not UTF-8, the bytes of UTF-8 text
// include C1 controls, so every byte beyond ASCII is escaped there, as OpenSSH does.
enum class Charset { Utf8, Other };

// A text from a server made safe to write to a terminal: control bytes (C0, DEL), C1 controls,
// bytes that are not valid UTF-8 and the invisible characters that reorder or hide what a reader
// sees (bidi embeddings, overrides, isolates and marks, zero-width characters, the line and
// paragraph separators) become a backslash and three octal digits per byte (ESC is \033), so
// that no server can move the cursor, set the title, write the clipboard or disguise a line.
// Everything else, non-ASCII text (on a UTF-8 terminal) and backslashes included, stays as it
// is. With `keepLines`, line feeds, tabs and the carriage return of a CR LF line end pass too,
// for banners and message bodies.
std::string TerminalSafe(std::string_view text, bool keepLines, Charset charset);

// The longest beginning of a text whose terminal-safe form fits in `limit` bytes, in that form,
// and how many bytes of the text are left out after it.
struct TerminalHead {
  std::string shown;
  size_t leftOut = 0;
};
TerminalHead TerminalSafeHead(std::string_view text, bool keepLines, Charset charset, size_t limit);

}  // namespace vkt::base
