#pragma once
// JSON for the client's files and the Auth Server's records, with the rules those share:
//
// Writing: compact, every declared key in declared order; strings escaped as JSON requires plus
// "<" ">" "&" U+2028 U+2029 as \u003c-style escapes; invalid UTF-8 written as \ufffd; a byte list
// as padded standard Base64, null when never set.
//
// Reading: a document key goes to the field with exactly that key, else to the first whose key
// matches without regard to ASCII case; other keys are ignored; null leaves a field as it was
// (and unsets a list). A value of the wrong type does not stop the decoding: the fields that can
// be decoded are filled and the first such error is returned.
//
// A record declares its fields once, for both directions:
//
//   struct ClientConfig {
//     std::string GatewayDomain;
//     static constexpr auto JsonFields() {
//       return json::Record("agent.ClientConfig",
//                           json::Bind("gateway_domain", &ClientConfig::GatewayDomain));
//     }
//   };
//
// Field types: std::string, bool, int64_t, ByteList, TextList, Moment (as an RFC 3339 string) and
// nested records. Other types
// specialise json::Codec<T> (see the built-in ones in json.cpp for the shape).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "common/moment.h"

namespace vkt::common::json {

using Value = nlohmann::ordered_json;

// A byte list: nullopt when never set (written as null), else its bytes (written as Base64).
using ByteList = std::optional<std::vector<uint8_t>>;
// A list of texts: nullopt when never set (written as null).
using TextList = std::optional<std::vector<std::string>>;

template <class R, class M>
struct Binding {
  const char* key;
  M R::*member;
};

template <class R, class M>
constexpr Binding<R, M> Bind(const char* key, M R::*member) {
  return {key, member};
}

// `goType` is the record's qualified type name as error texts show it ("agent.ClientConfig").
template <class R, class... M>
struct RecordSpec {
  const char* goType;
  std::tuple<Binding<R, M>...> fields;
};

template <class R, class... M>
constexpr RecordSpec<R, M...> Record(const char* goType, Binding<R, M>... fields) {
  return {goType, {fields...}};
}

template <class T>
concept JsonRecord = requires {
  T::JsonFields();
};

// Collects the first decoding error and the path of fields that error texts name.
class DecodeContext {
 public:
  // A value of the wrong JSON type for a field of type `goType`.
  void TypeMismatch(const Value& value, std::string_view goType);
  // Any other failure (for example bad Base64); only the first one is kept.
  void Fail(Error error);
  std::optional<Error> TakeError() { return std::move(error_); }

  // Used while descending into a record's field.
  struct Frame {
    std::string_view structName;
    size_t depth;
  };
  Frame Enter(std::string_view goType, std::string_view field);
  void Leave(const Frame& saved);

 private:
  std::optional<Error> error_;
  std::string_view structName_;
  std::vector<std::string_view> fields_;
};

// Appends `text` as a JSON string with the escaping described above.
void AppendString(std::string& out, std::string_view text);

// Base64 with the standard alphabet and padding.
std::string EncodeBase64(const std::vector<uint8_t>& bytes);
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

// Parses a document; a syntax error yields an error and no value.
Result<Value> Parse(std::string_view text);

// True when the key of a document matches a declared key without regard to ASCII case.
bool KeyFold(std::string_view a, std::string_view b);

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { AppendString(out, v); }
  static void Read(const Value& j, std::string& v, DecodeContext& ctx);
};
template <>
struct Codec<bool> {
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void Read(const Value& j, bool& v, DecodeContext& ctx);
};
template <>
struct Codec<int64_t> {
  static void Write(std::string& out, int64_t v) { out += std::to_string(v); }
  static void Read(const Value& j, int64_t& v, DecodeContext& ctx);
};
template <>
struct Codec<ByteList> {
  static void Write(std::string& out, const ByteList& v);
  static void Read(const Value& j, ByteList& v, DecodeContext& ctx);
};
template <>
struct Codec<TextList> {
  static void Write(std::string& out, const TextList& v);
  static void Read(const Value& j, TextList& v, DecodeContext& ctx);
};
template <>
struct Codec<Moment> {
  static void Write(std::string& out, const Moment& m);
  static void Read(const Value& j, Moment& m, DecodeContext& ctx);
};

template <JsonRecord R>
struct Codec<R> {
  static void Write(std::string& out, const R& record) {
    constexpr auto spec = R::JsonFields();
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... b) {
          ((out += first ? "" : ",", first = false, AppendString(out, b.key), out += ':',
            WriteMember(out, record.*(b.member))),
           ...);
        },
        spec.fields);
    out += '}';
  }

  static void Read(const Value& j, R& record, DecodeContext& ctx) {
    constexpr auto spec = R::JsonFields();
    if (j.is_null()) return;
    if (!j.is_object()) {
      ctx.TypeMismatch(j, spec.goType);
      return;
    }
    constexpr size_t n = std::tuple_size_v<decltype(spec.fields)>;
    for (const auto& item : j.items()) {
      // Named apart rather than bound: the lambda below captures it.
      const auto& value = item.value();
      const size_t index = FindField(spec, item.key());
      if (index == n) continue;
      size_t i = 0;
      std::apply(
          [&](const auto&... b) {
            ((i++ == index ? ReadMember(value, record.*(b.member), spec.goType, b.key, ctx)
                           : void()),
             ...);
          },
          spec.fields);
    }
  }

 private:
  template <class M>
  static void WriteMember(std::string& out, const M& v) {
    Codec<M>::Write(out, v);
  }
  template <class M>
  static void ReadMember(const Value& j, M& v, const char* goType, const char* key,
                         DecodeContext& ctx) {
    const auto frame = ctx.Enter(goType, key);
    Codec<M>::Read(j, v, ctx);
    ctx.Leave(frame);
  }
  // Exact key first, else the first key equal without regard to case; the field count when none.
  template <class Spec>
  static size_t FindField(const Spec& spec, std::string_view key) {
    const auto keys =
        std::apply([](const auto&... b) { return std::array<const char*, sizeof...(b)>{b.key...}; },
                   spec.fields);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (key == keys[i]) return i;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (KeyFold(key, keys[i])) return i;
    }
    return keys.size();
  }
};

// The record as compact JSON.
template <JsonRecord R>
std::string Encode(const R& record) {
  std::string out;
  Codec<R>::Write(out, record);
  return out;
}

// Decodes `text` into `record`. A syntax error leaves the record untouched; a value of the wrong
// type leaves the fields that could be decoded filled. Either returns an error in the form
// "json: cannot unmarshal number into Go struct field ClientConfig.user_email of type string".
template <JsonRecord R>
Status Decode(std::string_view text, R& record) {
  Result<Value> doc = Parse(text);
  if (!doc) return doc.error();
  DecodeContext ctx;
  Codec<R>::Read(*doc, record, ctx);
  if (auto error = ctx.TakeError()) return *error;
  return {};
}

}  // namespace vkt::common::json
