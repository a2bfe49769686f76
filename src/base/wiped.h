#pragma once
// Key material in a buffer (Bytes or text) that is wiped when it goes away. A copy is one of
// these too; a move copies and wipes what it leaves behind, which also covers text short enough
// to sit inside the string object itself. Text moved in from a plain buffer is that buffer's
// owner's to wipe.

#include <openssl/crypto.h>

#include <concepts>
#include <utility>

namespace vkt {

// Overwrites the contents of any buffer and empties it.
template <class Buffer>
void Wipe(Buffer& buffer) {
  OPENSSL_cleanse(buffer.data(), buffer.size() * sizeof(*buffer.data()));
  buffer.clear();
}

template <class Buffer>
struct Wiped {
  Buffer value;

  Wiped() = default;
  template <class T>
  requires std::constructible_from<Buffer, T&&> Wiped(T&& v) : value(std::forward<T>(v)) {}
  Wiped(const Wiped&) = default;
  Wiped(Wiped&& other) : value(other.value) { other.Wipe(); }
  Wiped& operator=(const Wiped& other) {
    if (this != &other) {
      Wipe();
      value = other.value;
    }
    return *this;
  }
  Wiped& operator=(Wiped&& other) {
    if (this != &other) {
      *this = other;
      other.Wipe();
    }
    return *this;
  }
  ~Wiped() { Wipe(); }

  // Overwrites the contents and empties the buffer.
  void Wipe() { vkt::Wipe(value); }
};

}  // namespace vkt
