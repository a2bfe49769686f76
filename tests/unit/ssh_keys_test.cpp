#include "ssh/keys.h"

#include <gtest/gtest.h>

#include "ssh/authorized_keys.h"
#include "ssh/internal/base64.h"
#include "ssh_test_support.h"

namespace vkt::ssh {
namespace {

using testing::KeySpec;
using testing::ScratchDir;

class KeyTypes : public ::testing::TestWithParam<KeySpec> {};

// A public key written by ssh-keygen parses, keeps its exact blob and fingerprint.
TEST_P(KeyTypes, ParsesKeygenPublicKey) {
  ScratchDir dir;
  testing::KeygenPair(dir / "key", GetParam());
  std::string line = testing::ReadText(dir / "key.pub");
  auto parsed = ParseAuthorizedKey(line);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->key->Type(), GetParam().sshType);
  EXPECT_EQ(parsed->comment, "test");
  EXPECT_EQ(MarshalAuthorizedKey(*parsed->key), line.substr(0, line.find(" test")) + "\n");

  FILE* p = popen(("ssh-keygen -l -E sha256 -f " + testing::Sh(dir / "key.pub")).c_str(), "r");
  char buf[512] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_NE(std::string(buf).find(" " + FingerprintSHA256(*parsed->key) + " "), std::string::npos)
      << buf;
}

// Signatures made here verify, and fail on other data, another key or a damaged blob.
TEST_P(KeyTypes, SignAndVerify) {
  auto signer = testing::NewSigner(GetParam());
  auto other = testing::NewSigner(GetParam());
  ASSERT_TRUE(signer && other);
  EXPECT_EQ(signer->Public().Type(), GetParam().sshType);
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  for (const std::string& algorithm : signer->Algorithms()) {
    SCOPED_TRACE(algorithm);
    auto sig = signer->Sign(data, algorithm);
    ASSERT_TRUE(sig.ok()) << sig.error().message;
    Reader r(*sig);
    EXPECT_EQ(r.Text(), algorithm);
    EXPECT_TRUE(signer->Public().Verify(data, *sig).ok());
    EXPECT_FALSE(signer->Public().Verify(Bytes{'h', 'e', 'l', 'l'}, *sig).ok());
    EXPECT_FALSE(other->Public().Verify(data, *sig).ok());
    Bytes damaged = *sig;
    damaged.back() ^= 1;
    EXPECT_FALSE(signer->Public().Verify(data, damaged).ok());
    damaged = *sig;
    damaged.push_back(0);
    EXPECT_FALSE(signer->Public().Verify(data, damaged).ok());
  }
  EXPECT_FALSE(signer->Sign(data, "ssh-dss").ok());
}

// The public key of a signer survives its own wire encoding.
TEST_P(KeyTypes, PublicKeyRoundTrip) {
  auto signer = testing::NewSigner(GetParam());
  ASSERT_TRUE(signer);
  Bytes blob = signer->Public().Marshal();
  auto parsed = ParsePublicKey(blob);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ((*parsed)->Marshal(), blob);
  EXPECT_TRUE(KeysEqual(**parsed, signer->Public()));
  blob.push_back(0);
  EXPECT_FALSE(ParsePublicKey(blob).ok());
  blob.resize(blob.size() - 2);
  EXPECT_FALSE(ParsePublicKey(blob).ok());
}

INSTANTIATE_TEST_SUITE_P(Ssh, KeyTypes, ::testing::ValuesIn(testing::kKeySpecs), testing::TestName);

TEST(KeysEqual, SameKeyOnlyWhenEveryByteMatches) {
  auto ed = testing::NewSigner(testing::kKeySpecs[0]);
  auto ed2 = testing::NewSigner(testing::kKeySpecs[0]);
  auto p256 = testing::NewSigner(testing::kKeySpecs[1]);
  auto same = ParsePublicKey(ed->Public().Marshal());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(KeysEqual(ed->Public(), **same));
  EXPECT_FALSE(KeysEqual(ed->Public(), ed2->Public()));   // same type, other key
  EXPECT_FALSE(KeysEqual(ed->Public(), p256->Public()));  // other type and length
}

TEST(PublicKey, RejectsMalformedBlobs) {
  auto p256 = testing::NewSigner(testing::kKeySpecs[1]);
  Bytes good = p256->Public().Marshal();
  Reader r(good);
  r.Text();
  r.Text();
  ByteView q = *r.String();
  Bytes point(q.begin(), q.end());
  auto blob = [](std::string_view type, std::string_view curve, ByteView q) {
    Writer w;
    w.String(type).String(curve).String(q);
    return std::move(w).take();
  };
  ASSERT_TRUE(ParsePublicKey(blob("ecdsa-sha2-nistp256", "nistp256", point)).ok());
  EXPECT_FALSE(ParsePublicKey(blob("ecdsa-sha2-nistp256", "nistp384", point)).ok());
  Bytes offCurve = point;
  offCurve[40] ^= 1;
  EXPECT_FALSE(ParsePublicKey(blob("ecdsa-sha2-nistp256", "nistp256", offCurve)).ok());
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  EXPECT_FALSE(ParsePublicKey(blob("ecdsa-sha2-nistp256", "nistp256", compressed)).ok());

  Writer ed;
  ed.String("ssh-ed25519").String(Bytes(31, 1));
  EXPECT_FALSE(ParsePublicKey(ed.bytes()).ok());
  Writer dss;
  dss.String("ssh-dss").String(Bytes(4, 1));
  EXPECT_FALSE(ParsePublicKey(dss.bytes()).ok());
  Writer smallRsa;
  smallRsa.String("ssh-rsa").MpintFromMagnitude(Bytes{1, 0, 1}).MpintFromMagnitude(Bytes(64, 0xC3));
  EXPECT_FALSE(ParsePublicKey(smallRsa.bytes()).ok());
  EXPECT_FALSE(ParsePublicKey(Bytes{}).ok());
}

TEST(AlgorithmNames, MapToKeyTypesAndSignatureAlgorithms) {
  struct Case {
    const char* algorithm;
    const char* keyType;
    const char* signature;
  } cases[] = {
      {"rsa-sha2-512", "ssh-rsa", "rsa-sha2-512"},
      {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256"},
      {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyTypeForAlgorithm(c.algorithm), c.keyType);
    EXPECT_EQ(SignatureAlgorithmFor(c.algorithm), c.signature);
  }
}

}  // namespace
}  // namespace vkt::ssh
