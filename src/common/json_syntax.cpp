/*
 * Validates JSON text with a pushdown state machine and words the first error. Check feeds each
 * byte to the member function in step_, which picks the next state, while stack_ remembers the
 * open objects and arrays. Numbers have no closing mark, so their states pass the byte that ends
 * them on to EndValue, which reads it as a comma, bracket, colon or blank according to the stack.
 * No values are built here.
 */
#include "common/json_syntax.h"

#include <vector>

#include "base/quote.h"

namespace vkt::common::json {
namespace {

using base::QuoteChar;

// Deeper nesting is refused rather than risking the parser's stack.
constexpr size_t kMaxDepth = 10000;

// What the innermost open container is waiting to finish. An object alternates between key and
// value; an array stays at ArrayValue.
enum class Within { ObjectKey, ObjectValue, ArrayValue };

// A state machine with one step per byte. A step returns false once an error is recorded.
class Scanner {
 public:
  std::optional<std::string> Check(std::string_view text) {
    for (char ch : text) {
      if (!(this->*step_)(static_cast<unsigned char>(ch))) return error_;
    }
    if (error_) return error_;
    // Closing the outermost bracket sets endTop_ at once. A top-level string, literal or number
    // needs one more byte to reach EndTop, which the blank below supplies.
    if (endTop_) return std::nullopt;
    (this->*step_)(' ');  // ends a number that stands last
    if (endTop_ && !error_) return std::nullopt;
    // The blank may itself cause an error, which then wins: "-" fails in Neg. For "[1" or an empty
    // text it does not, and the general message is used.
    return error_ ? error_ : std::string("unexpected end of JSON input");
  }

 private:
  using Step = bool (Scanner::*)(unsigned char);

  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Returns false so that a state can return the call directly. Moving to Failed keeps the first
  // error from being overwritten.
  bool Fail(unsigned char c, const std::string& context) {
    step_ = &Scanner::Failed;
    error_ = "invalid character " + QuoteChar(c) + " " + context;
    return false;
  }
  bool Failed(unsigned char) { return false; }

  bool Go(Step next) {
    step_ = next;
    return true;
  }

  bool Push(unsigned char c, Within w, Step next) {
    stack_.push_back(w);
    step_ = next;
    // Tested after the push, so 10000 open containers pass and the next one fails.
    if (stack_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
    return true;
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      step_ = &Scanner::EndTop;
      endTop_ = true;
    } else {
      step_ = &Scanner::EndValue;
    }
  }

  // State right after '['. Only here may ']' come in place of a value; after a comma the state is
  // BeginValue, so "[1,]" is refused.
  bool BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return true;
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }

  bool BeginValue(unsigned char c) {
    if (IsSpace(c)) return true;
    switch (c) {
      case '{': return Push(c, Within::ObjectKey, &Scanner::BeginStringOrEmpty);
      case '[': return Push(c, Within::ArrayValue, &Scanner::BeginValueOrEmpty);
      case '"': return Go(&Scanner::InString);
      case '-': return Go(&Scanner::Neg);
      case '0': return Go(&Scanner::Zero);
      case 't': return Go(&Scanner::T);
      case 'f': return Go(&Scanner::F);
      case 'n': return Go(&Scanner::N);
      default: break;
    }
    if (c >= '1' && c <= '9') return Go(&Scanner::One);
    return Fail(c, "looking for beginning of value");
  }

  bool BeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return true;
    if (c == '}') {
      // EndValue accepts '}' only when a value has been finished, so an empty object is marked
      // that way first.
      stack_.back() = Within::ObjectValue;
      return EndValue(c);
    }
    return BeginString(c);
  }

  bool BeginString(unsigned char c) {
    if (IsSpace(c)) return true;
    if (c == '"') return Go(&Scanner::InString);
    return Fail(c, "looking for beginning of object key string");
  }

  // Runs both as a state and as a direct call from the number states. In {"a":1} the ':' turns the
  // key into a value, and the '}' that ends the 1 arrives here through One and Zero.
  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      step_ = &Scanner::EndTop;
      endTop_ = true;
      return EndTop(c);
    }
    // The state must be set even for a blank: a number state may still be current, and "[1 2]"
    // would otherwise read on as one number.
    if (IsSpace(c)) return Go(&Scanner::EndValue);
    switch (stack_.back()) {
      case Within::ObjectKey:
        if (c == ':') {
          stack_.back() = Within::ObjectValue;
          return Go(&Scanner::BeginValue);
        }
        return Fail(c, "after object key");
      case Within::ObjectValue:
        if (c == ',') {
          stack_.back() = Within::ObjectKey;
          return Go(&Scanner::BeginString);
        }
        if (c == '}') {
          Pop();
          return true;
        }
        return Fail(c, "after object key:value pair");
      case Within::ArrayValue:
        if (c == ',') return Go(&Scanner::BeginValue);
        if (c == ']') {
          Pop();
          return true;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  bool EndTop(unsigned char c) {
    if (!IsSpace(c)) return Fail(c, "after top-level value");
    return true;
  }

  // Bytes from 0x80 up pass unchecked; Parse replaces invalid UTF-8 afterwards.
  bool InString(unsigned char c) {
    if (c == '"') return Go(&Scanner::EndValue);
    if (c == '\\') return Go(&Scanner::InStringEsc);
    if (c < 0x20) return Fail(c, "in string literal");
    return true;
  }

  bool InStringEsc(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"': return Go(&Scanner::InString);
      case 'u': hexLeft_ = 4; return Go(&Scanner::InStringEscU);
      default: return Fail(c, "in string escape code");
    }
  }

  // Counts down the four digits. Surrogate pairing is not checked here but left to the parser.
  bool InStringEscU(unsigned char c) {
    if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
    if (--hexLeft_ == 0) return Go(&Scanner::InString);
    return true;
  }

  bool Neg(unsigned char c) {
    if (c == '0') return Go(&Scanner::Zero);
    if (c >= '1' && c <= '9') return Go(&Scanner::One);
    return Fail(c, "in numeric literal");
  }

  bool One(unsigned char c) {
    if (IsDigit(c)) return true;
    return Zero(c);
  }

  // No digit may follow a leading zero: in "01" the 1 goes to EndValue and is refused after the
  // top-level value.
  bool Zero(unsigned char c) {
    if (c == '.') return Go(&Scanner::Dot);
    if (c == 'e' || c == 'E') return Go(&Scanner::E);
    return EndValue(c);
  }

  bool Dot(unsigned char c) {
    if (IsDigit(c)) return Go(&Scanner::Dot0);
    return Fail(c, "after decimal point in numeric literal");
  }

  bool Dot0(unsigned char c) {
    if (IsDigit(c)) return true;
    if (c == 'e' || c == 'E') return Go(&Scanner::E);
    return EndValue(c);
  }

  // The sign is optional, but ESign then demands a digit, so "1e" and "1e+" are both incomplete.
  bool E(unsigned char c) {
    if (c == '+' || c == '-') return Go(&Scanner::ESign);
    return ESign(c);
  }

  bool ESign(unsigned char c) {
    if (IsDigit(c)) return Go(&Scanner::E0);
    return Fail(c, "in exponent of numeric literal");
  }

  bool E0(unsigned char c) {
    if (IsDigit(c)) return true;
    return EndValue(c);
  }

  // true, false and null, one letter at a time.
  bool Literal(unsigned char c) {
    if (c != static_cast<unsigned char>(*literalLeft_)) {
      return Fail(c, std::string("in literal ") + literal_ + " (expecting " +
                         QuoteChar(static_cast<unsigned char>(*literalLeft_)) + ")");
    }
    if (*++literalLeft_ == '\0') return Go(&Scanner::EndValue);
    return true;
  }
  bool StartLiteral(const char* word) {
    literal_ = word;
    // BeginValue has already matched the first letter, so matching resumes at the second.
    literalLeft_ = word + 1;
    return Go(&Scanner::Literal);
  }
  // Entered with the second letter, which must be checked at once; StartLiteral itself consumes
  // nothing.
  bool T(unsigned char c) { return StartLiteral("true") && Literal(c); }
  bool F(unsigned char c) { return StartLiteral("false") && Literal(c); }
  bool N(unsigned char c) { return StartLiteral("null") && Literal(c); }

  Step step_ = &Scanner::BeginValue;
  std::vector<Within> stack_;
  bool endTop_ = false;
  std::optional<std::string> error_;
  int hexLeft_ = 0;
  const char* literal_ = "";
  const char* literalLeft_ = "";
};

}  // namespace

// A new Scanner for each text, because Check does not reset its state.
std::optional<std::string> CheckSyntax(std::string_view text) { return Scanner().Check(text); }

}  // namespace vkt::common::json
