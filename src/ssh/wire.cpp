/*
 * Turns SSH wire values into bytes and back. Writer's calls append to one buffer and can be
 * chained. Reader's typed reads all come down to Raw, which checks the length and advances the
 * position, so once one read fails the later ones fail too. The views handed out point into the
 * caller's data, which must outlive them.
 */
#include "wire.h"

namespace vkt::ssh {

Writer& Writer::Byte(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::String(ByteView v) {
  U32(static_cast<uint32_t>(v.size()));
  return Raw(v);
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ',';
    joined += names[i];
  }
  return String(joined);
}

Writer& Writer::MpintFromMagnitude(ByteView magnitude) {
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  ByteView m = magnitude.subspan(start);
  // 00 80 goes out as length 2, then 00 80; an all-zero magnitude goes out as length 0 alone.
  bool pad = !m.empty() && (m[0] & 0x80);
  U32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) buf_.push_back(0);
  return Raw(m);
}

Writer& Writer::Raw(ByteView v) {
  buf_.insert(buf_.end(), v.begin(), v.end());
  return *this;
}

std::optional<ByteView> Reader::Raw(size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could for a huge n.
  if (failed_ || data_.size() - pos_ < n) {
    failed_ = true;
    return std::nullopt;
  }
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<uint8_t> Reader::Byte() {
  auto b = Raw(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<bool> Reader::Bool() {
  auto b = Byte();
  if (!b) return std::nullopt;
  return *b != 0;
}

std::optional<uint32_t> Reader::U32() {
  auto b = Raw(4);
  if (!b) return std::nullopt;
  return (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) |
         uint32_t{(*b)[3]};
}

std::optional<uint64_t> Reader::U64() {
  auto hi = U32();
  auto lo = U32();
  if (!hi || !lo) return std::nullopt;
  return (uint64_t{*hi} << 32) | *lo;
}

std::optional<ByteView> Reader::String() {
  auto n = U32();
  if (!n) return std::nullopt;
  return Raw(*n);
}

std::optional<std::string> Reader::Text() {
  auto s = String();
  if (!s) return std::nullopt;
  return std::string(AsText(*s));
}

std::optional<std::vector<std::string>> Reader::NameList() {
  auto s = Text();
  if (!s) return std::nullopt;
  std::vector<std::string> names;
  // Without this, an empty list would come back as one empty name.
  if (s->empty()) return names;
  size_t start = 0;
  while (true) {
    size_t comma = s->find(',', start);
    // For the last name comma is npos, and substr clips the oversized count to the end; "a," gives
    // "a" and "".
    names.push_back(s->substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

std::optional<ByteView> Reader::Mpint() {
  auto s = String();
  if (!s) return std::nullopt;
  ByteView v = *s;
  if (v.empty()) return v;
  if (v[0] & 0x80) {  // negative values never occur in SSH key material
    // String has already succeeded, so the failure must be recorded here.
    failed_ = true;
    return std::nullopt;
  }
  if (v[0] == 0) {
    // 00 80 yields 80, while 00 7f and a lone 00 are refused.
    if (v.size() == 1 || !(v[1] & 0x80)) {  // needless leading zero
      failed_ = true;
      return std::nullopt;
    }
    v = v.subspan(1);
  }
  return v;
}

}  // namespace vkt::ssh
