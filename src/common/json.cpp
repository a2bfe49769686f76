/*
 * Turns JSON text into typed values and back, together with the record templates of the header. On
 * reading, Parse checks the syntax and builds a Value; the Codec readers then fill fields from it
 * and report trouble to one DecodeContext, which keeps the first error while decoding goes on. On
 * writing, the codecs append to one growing string. Enter and Leave must be paired around a field,
 * or later error texts would name the wrong path.
 */
#include "common/json.h"

#include <openssl/evp.h>

#include "base/quote.h"
#include "common/json_syntax.h"

namespace vkt::common::json {
namespace {

using base::DecodeUtf8;
using base::Utf8Char;

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

const char* KindOf(const Value& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// Invalid UTF-8 reads as U+FFFD, one per bad byte. Outside strings a JSON text is ASCII, so this
// changes only the content of strings (and a syntax error stays one).
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char ch = DecodeUtf8(text);
    if (ch.valid) {
      out.append(text.substr(0, ch.width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(ch.width);
  }
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

Error CorruptBase64(size_t offset) {
  return MakeError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

// The struct name is the innermost record's, while the path holds every field entered so far. A
// bad field y in record B, itself field x of record A, is therefore named "B.x.y".
void DecodeContext::TypeMismatch(const Value& value, std::string_view goType) {
  if (error_) return;
  std::string text = "json: cannot unmarshal " + std::string(KindOf(value));
  if (fields_.empty()) {
    text += " into Go value of type " + std::string(goType);
  } else {
    text += " into Go struct field " + std::string(structName_) + ".";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) text += '.';
      text += fields_[i];
    }
    text += " of type " + std::string(goType);
  }
  error_ = MakeError(std::move(text));
}

void DecodeContext::Fail(Error error) {
  if (!error_) error_ = std::move(error);
}

// Keeps the part after the last dot, so "agent.ClientConfig" becomes "ClientConfig". The views are
// stored without copying, so both texts must outlive their use here. The frame records the depth
// before the push, which lets Leave drop this field.
DecodeContext::Frame DecodeContext::Enter(std::string_view goType, std::string_view field) {
  Frame saved{structName_, fields_.size()};
  const size_t dot = goType.rfind('.');
  structName_ = dot == std::string_view::npos ? goType : goType.substr(dot + 1);
  fields_.push_back(field);
  return saved;
}

void DecodeContext::Leave(const Frame& saved) {
  structName_ = saved.structName;
  fields_.resize(saved.depth);
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const Utf8Char ch = DecodeUtf8(text);
    // Taken before the prefix is removed, because the default case copies the original bytes of
    // the character.
    const std::string_view raw = text.substr(0, ch.width);
    text.remove_prefix(ch.width);
    if (!ch.valid) {
      out += "\\ufffd";
      continue;
    }
    switch (ch.code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // HTML-safe: the text can be embedded in a page without changing its meaning.
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029: AppendUnicodeEscape(out, ch.code); break;
      default:
        if (ch.code < 0x20) {
          AppendUnicodeEscape(out, ch.code);
        } else {
          out.append(raw);
        }
    }
  }
  out += '"';
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. Five input bytes give 4 *
  // 2 + 1 = 9, and the resize below cuts that to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  // Line breaks are skipped, as MIME-style wrapped Base64 carries them.
  std::string clean;
  // Lets errors name the place in the caller's text even though line breaks were dropped from
  // `clean`.
  std::vector<size_t> offsets;  // position in `text` of each kept character
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean += text[i];
    offsets.push_back(i);
  }
  size_t padding = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    if (c == '=') {
      // Padding only in the last one or two places of the final group.
      const size_t fromEnd = clean.size() - i;
      // "QQ==" passes: the first '=' is two from the end and the last character is '=' too. "QQ=A"
      // is refused at its '='.
      if (clean.size() % 4 != 0 || fromEnd > 2 || (fromEnd == 2 && clean.back() != '=')) {
        return CorruptBase64(offsets[i]);
      }
      ++padding;
    } else if (!IsBase64Char(c) || padding) {
      return CorruptBase64(offsets[i]);
    }
  }
  // An incomplete final group is reported at its first character.
  if (clean.size() % 4 != 0) return CorruptBase64(offsets[clean.size() - clean.size() % 4]);
  std::vector<uint8_t> out(clean.size() / 4 * 3);
  if (clean.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return CorruptBase64(0);
  // EVP_DecodeBlock counts three bytes for each group of four, padding included. For "QQ==" it
  // returns 3, and taking off the padding of 2 leaves the one real byte.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// The check runs on the original bytes, so its messages quote what the text really holds. Only
// then are bad bytes inside strings replaced, since the parser throws on invalid UTF-8.
Result<Value> Parse(std::string_view text) {
  if (auto error = CheckSyntax(text)) return MakeError(*error);
  try {
    return Value::parse(ReplaceInvalidUtf8(text));
  } catch (const Value::exception& e) {
    // What the syntax check lets through and the parser still refuses: an escaped surrogate
    // without its pair, a number beyond the range of a double.
    std::string what = e.what();
    // The library's messages start with a bracketed exception name and number, which is cut off
    // here.
    if (const size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    return MakeError(what);
  }
}

// Folds only A to Z, so "User_ID" matches "user_id", while bytes outside ASCII must be identical.
bool KeyFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Codec<std::string>::Read(const Value& j, std::string& v, DecodeContext& ctx) {
  if (j.is_null()) return;
  if (!j.is_string()) return ctx.TypeMismatch(j, "string");
  v = j.get_ref<const std::string&>();
}

void Codec<bool>::Read(const Value& j, bool& v, DecodeContext& ctx) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return ctx.TypeMismatch(j, "bool");
  v = j.get<bool>();
}

// Fractions and exponents are refused even when the value is whole: 1.0 and 1e3 are parsed as
// floating point.
void Codec<int64_t>::Read(const Value& j, int64_t& v, DecodeContext& ctx) {
  if (j.is_null()) return;
  if (!j.is_number_integer()) return ctx.TypeMismatch(j, "int64");
  // The parser holds non-negative integers as unsigned. Without this test 9223372036854775808, one
  // above INT64_MAX, would turn negative in the conversion below.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return ctx.TypeMismatch(j, "int64");
  }
  v = j.get<int64_t>();
}

// An unset list gives null and an empty one gives "", so the two stay distinct when read back.
void Codec<ByteList>::Write(std::string& out, const ByteList& v) {
  if (!v) {
    out += "null";
    return;
  }
  out += '"';
  out += EncodeBase64(*v);
  out += '"';
}

// Null unsets the list, unlike the scalar readers, which keep the old value. On a wrong type or
// bad Base64 the old list stays.
void Codec<ByteList>::Read(const Value& j, ByteList& v, DecodeContext& ctx) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  if (!j.is_string()) return ctx.TypeMismatch(j, "[]uint8");
  auto bytes = DecodeBase64(j.get_ref<const std::string&>());
  if (!bytes) return ctx.Fail(bytes.error());
  v = std::move(*bytes);
}

void Codec<TextList>::Write(std::string& out, const TextList& v) {
  if (!v) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) out += ',';
    AppendString(out, (*v)[i]);
  }
  out += ']';
}

// Replaces the whole list. An element that is null or of the wrong type stays as an empty text in
// its place: ["a",1,"b"] yields "a", "", "b", with a mismatch recorded for the 1.
void Codec<TextList>::Read(const Value& j, TextList& v, DecodeContext& ctx) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  if (!j.is_array()) return ctx.TypeMismatch(j, "[]string");
  std::vector<std::string> list(j.size());
  for (size_t i = 0; i < j.size(); ++i) Codec<std::string>::Read(j[i], list[i], ctx);
  v = std::move(list);
}

void Codec<Moment>::Write(std::string& out, const Moment& m) { AppendString(out, RFC3339Text(m)); }

void Codec<Moment>::Read(const Value& j, Moment& m, DecodeContext& ctx) {
  if (j.is_null()) return;
  if (!j.is_string()) {
    ctx.Fail(MakeError("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  auto parsed = ParseRFC3339(j.get<std::string>());
  if (!parsed) {
    ctx.Fail(parsed.error());
    return;
  }
  m = *parsed;
}

}  // namespace vkt::common::json
