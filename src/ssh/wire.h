#pragma once
// RFC 4251 section 5 data types: building and reading SSH wire encodings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkt::ssh {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Appends wire-encoded values to a growing buffer.
class Writer {
 public:
  Writer& Byte(uint8_t v);
  Writer& Bool(bool v) { return Byte(v ? 1 : 0); }
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& String(ByteView v);  // uint32 length, then the bytes
  Writer& String(std::string_view v) { return String(View(v)); }
  Writer& NameList(const std::vector<std::string>& names);  // comma-joined string
  // mpint from an unsigned big-endian magnitude (leading zeros dropped, 0x00 added when the top
  // bit is set).
  Writer& MpintFromMagnitude(ByteView magnitude);
  Writer& Raw(ByteView v);

  const Bytes& bytes() const& { return buf_; }
  Bytes&& take() && { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Reads wire-encoded values from a view; every read checks the remaining length. A failed read
// returns nullopt and leaves the reader failed for good.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::optional<uint8_t> Byte();
  std::optional<bool> Bool();
  std::optional<uint32_t> U32();
  std::optional<uint64_t> U64();
  std::optional<ByteView> String();   // view into the underlying data
  std::optional<std::string> Text();  // a string copied out as text
  std::optional<std::vector<std::string>> NameList();
  // mpint: the two's-complement bytes as sent (RFC 4251 rules enforced: no needless leading
  // byte, no negative values). Returns the unsigned magnitude.
  std::optional<ByteView> Mpint();
  std::optional<ByteView> Raw(size_t n);

  size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  bool failed() const { return failed_; }
  ByteView rest() const { return failed_ ? ByteView{} : data_.subspan(pos_); }

 private:
  ByteView data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace vkt::ssh
