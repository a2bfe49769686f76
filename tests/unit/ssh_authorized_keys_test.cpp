/*
 * Feeds authorized_keys text to the parser and checks which lines yield a key, and with what
 * comment and options. In each table row the KEY marks are replaced by one generated key, and the
 * text is parsed twice: ParseAuthorizedKeys must return all the keys, ParseAuthorizedKey the first
 * of them or an error.
 */
#include "ssh/authorized_keys.h"

#include <gtest/gtest.h>

#include "ssh/certificate.h"
#include "ssh_test_support.h"

namespace vkt::ssh {
namespace {

struct Line {
  const char* name;
  std::string text;  // KEY stands for the test key's "type base64"
  size_t keys;       // lines that yield a key
  const char* comment = "";
  std::vector<std::string> options = {};
};

std::string Fill(std::string text, const std::string& key) {
  for (size_t at; (at = text.find("KEY")) != std::string::npos;) text.replace(at, 3, key);
  return text;
}

void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

class AuthorizedKeyLines : public ::testing::TestWithParam<Line> {};

TEST_P(AuthorizedKeyLines, FirstParsableLineWins) {
  // Static, so the key is generated once and shared by the rows.
  static auto signer = testing::NewSigner(testing::kKeySpecs[0]);
  std::string key = MarshalAuthorizedKey(signer->Public());
  key.pop_back();  // the line feed
  const std::string text = Fill(GetParam().text, key);
  const std::vector<AuthorizedKey> all = ParseAuthorizedKeys(text);
  EXPECT_EQ(all.size(), GetParam().keys);
  for (const AuthorizedKey& k : all) EXPECT_TRUE(KeysEqual(*k.key, signer->Public()));
  auto parsed = ParseAuthorizedKey(text);
  ASSERT_EQ(parsed.ok(), GetParam().keys > 0) << (parsed ? "" : parsed.error().message);
  if (!parsed) {
    EXPECT_EQ(parsed.error().message, "ssh: no key found");
    return;
  }
  EXPECT_TRUE(KeysEqual(*parsed->key, signer->Public()));
  EXPECT_EQ(parsed->comment, GetParam().comment);
  EXPECT_EQ(parsed->options, GetParam().options);
}

// Blanks and a carriage return around a comment are trimmed, but the double blank inside one
// stays. Commas and blanks within quotes do not split options, so principals="a,b c" stays whole
// and keeps its quotes. An unclosed quote swallows the key after it, and the line yields none.
const Line kLines[] = {
    {"Plain", "KEY\n", 1},
    {"WithComment", "KEY  user@host  extra words \n", 1, "user@host  extra words"},
    {"NoLineEnd", "KEY", 1},
    {"CrLf", "# first\r\n\r\nKEY comment\r\n", 1, "comment"},
    {"BlanksAndCommentsSkipped", "\n   \n\t\n# KEY\n  # note\nKEY c\n", 1, "c"},
    {"UnparsableLinesSkipped",
     "ssh-ed25519 AAAA\nssh-ed25519 not*base64\nssh-rsa\nonlyoneword\nKEY second\n", 1, "second"},
    {"FirstKeyOnly", "KEY first\nKEY second\n", 2, "first"},
    {"EveryKeyPastTheOthers", "# x\nKEY a\nssh-rsa bad\n\nKEY b\r\nKEY\n", 3, "a"},
    {"Options",
     "cert-authority,principals=\"a,b c\" KEY cmt\n",
     1,
     "cmt",
     {"cert-authority", "principals=\"a,b c\""}},
    {"UnmatchedQuote", "command=\"x KEY\n", 0},
    {"Empty", "", 0},
    {"OnlyComments", "# a\n#b\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Ssh, AuthorizedKeyLines, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// The type field names what the blob holds; the blob decides.
TEST(AuthorizedKey, KeyTypeComesFromTheBlob) {
  auto signer = testing::NewSigner(testing::kKeySpecs[1]);
  std::string line = MarshalAuthorizedKey(signer->Public());
  // Puts an Ed25519 label on an ECDSA blob; the line must still parse and report the ECDSA type.
  line.replace(0, line.find(' '), "ssh-ed25519");
  auto parsed = ParseAuthorizedKey(line);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->key->Type(), "ecdsa-sha2-nistp256");
}

}  // namespace
}  // namespace vkt::ssh
