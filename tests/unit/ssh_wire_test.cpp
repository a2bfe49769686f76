// The SSH data types (RFC 4251 section 5) as written and read: mpint rules, and every length
// checked against what is there.

#include "ssh/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vkt::ssh {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(SshWire, MpintFromMagnitude) {
  // The examples of RFC 4251 section 5 that are not negative, and magnitudes with leading zeros.
  struct Case {
    const char* magnitude;
    const char* wire;
  } cases[] = {
      {"", "00000000"},       {"00", "00000000"},
      {"000000", "00000000"}, {"09a378f9b2e332a7", "0000000809a378f9b2e332a7"},
      {"80", "000000020080"}, {"000080", "000000020080"},
      {"7f", "000000017f"},   {"00017f", "00000002017f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magnitude);
    EXPECT_EQ(Writer().MpintFromMagnitude(Hex(c.magnitude)).bytes(), Hex(c.wire));
  }
}

TEST(SshWire, MpintRead) {
  struct Case {
    const char* wire;
    std::optional<const char*> magnitude;  // nothing: refused
  } cases[] = {
      {"00000000", ""},
      {"0000000809a378f9b2e332a7", "09a378f9b2e332a7"},
      {"000000020080", "80"},
      {"000000017f", "7f"},
      {"0000000100", std::nullopt},        // zero is the empty string
      {"00000002007f", std::nullopt},      // a needless leading zero
      {"0000000180", std::nullopt},        // negative
      {"00000002edcc", std::nullopt},      // negative (-1234 in the RFC)
      {"0000000500800000", std::nullopt},  // longer than what is there
      {"000000", std::nullopt},            // no whole length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Bytes wire = Hex(c.wire);
    Reader r(wire);
    auto m = r.Mpint();
    ASSERT_EQ(m.has_value(), c.magnitude.has_value());
    if (m) {
      EXPECT_EQ(Bytes(m->begin(), m->end()), Hex(*c.magnitude));
      // What the writer makes of the magnitude is what was read.
      EXPECT_EQ(Writer().MpintFromMagnitude(*m).bytes(), wire);
    } else {
      EXPECT_TRUE(r.failed());
    }
  }
}

TEST(SshWire, LengthsAreCheckedAndAFailedReaderStaysFailed) {
  // Each case: the bytes, the reads in turn (b: byte, u: uint32, q: uint64, s: string), and how
  // many of the reads succeed before the first that fails.
  struct Case {
    const char* name;
    const char* wire;
    std::string reads;
    size_t good;
  } cases[] = {
      {"everything there", "01000000020000000000000003000000026869", "buqs", 4},
      {"a uint32 cut short", "000000", "u", 0},
      {"a uint64 cut short", "00000000000000", "q", 0},
      {"a string longer than the rest", "00000005686900", "s", 0},
      {"a string length of 2^32 - 1", "ffffffff6869", "s", 0},
      {"nothing after a failure, though bytes are left", "0000000568690102", "sbb", 0},
      {"an empty string", "00000000", "s", 1},
      {"a read past the end", "01", "bb", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = Hex(c.wire);
    Reader r(wire);
    size_t good = 0;
    bool failed = false;
    for (char op : c.reads) {
      bool ok = op == 'b'   ? r.Byte().has_value()
                : op == 'u' ? r.U32().has_value()
                : op == 'q' ? r.U64().has_value()
                            : r.String().has_value();
      if (ok && !failed) ++good;
      failed |= !ok;
      EXPECT_FALSE(ok && failed) << "a read after a failure";
    }
    EXPECT_EQ(good, c.good);
    EXPECT_EQ(r.failed(), good < c.reads.size());
    if (r.failed()) {
      EXPECT_EQ(r.remaining(), 0u);
      EXPECT_TRUE(r.rest().empty());
    }
  }
}

TEST(SshWire, NumbersAreBigEndian) {
  Bytes wire =
      Writer().Byte(0xab).U32(0x01020304).U64(0x0506070809101112).Bool(true).Bool(false).bytes();
  EXPECT_EQ(wire, Hex("ab01020304050607080910111201"
                      "00"));
  Reader r(wire);
  EXPECT_EQ(r.Byte(), 0xab);
  EXPECT_EQ(r.U32(), 0x01020304u);
  EXPECT_EQ(r.U64(), 0x0506070809101112u);
  EXPECT_EQ(r.Bool(), true);
  EXPECT_EQ(r.Bool(), false);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.failed());
  // Any byte other than 0 is true.
  Bytes seven = {7};
  EXPECT_EQ(Reader(seven).Bool(), true);
}

TEST(SshWire, NameLists) {
  using Names = std::vector<std::string>;
  struct Case {
    Names names;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{"none"}, "none"},
      {{"aes128-ctr", "aes256-gcm@openssh.com"}, "aes128-ctr,aes256-gcm@openssh.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes wire = Writer().NameList(c.names).bytes();
    EXPECT_EQ(wire, Writer().String(c.text).bytes());
    Reader r(wire);
    EXPECT_EQ(r.NameList(), c.names);
  }
}

}  // namespace
}  // namespace vkt::ssh
