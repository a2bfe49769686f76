/*
 * Checks SSH certificates in both directions: those that ssh-keygen signs must parse, marshal and
 * verify here, and those signed here must be readable by ssh-keygen. The keygen tests create key
 * pairs in a scratch directory, run the tool and load its output through ReadCert. The others fill
 * in a Certificate by hand, sign it and compare its marshalled bytes after a parse. Malformed
 * blobs are built from MadeHere by changing one thing at a time, and each must fail with its own
 * message. The tests that run ssh-keygen need it on the path.
 */
#include "ssh/certificate.h"

#include <gtest/gtest.h>

#include "ssh/authorized_keys.h"
#include "ssh/internal/base64.h"
#include "ssh_test_support.h"

namespace vkt::ssh {
namespace {

using testing::KeySpec;
using testing::ScratchDir;
using testing::Sh;

// Returns null after recording a test failure, so callers assert on the result before they use it.
std::unique_ptr<Certificate> ReadCert(const std::string& path) {
  auto parsed = ParseAuthorizedKey(testing::ReadText(path));
  EXPECT_TRUE(parsed.ok()) << (parsed ? "" : parsed.error().message);
  if (!parsed) return nullptr;
  auto* cert = dynamic_cast<Certificate*>(parsed->key.get());
  EXPECT_NE(cert, nullptr) << parsed->key->Type();
  if (!cert) return nullptr;
  // The cast pointer and parsed->key name the same object. Letting go here leaves the returned
  // pointer as sole owner; without it the key would be deleted twice. On the early returns above,
  // parsed still owns the key and frees it.
  parsed->key.release();
  return std::unique_ptr<Certificate>(cert);
}

class CertKeyTypes : public ::testing::TestWithParam<KeySpec> {};

// ssh-keygen signs a host certificate for a key of this type with a CA of the same type, and a
// user certificate with an Ed25519 CA: every field reads back, the blob is kept exactly and the
// CA signature verifies.
TEST_P(CertKeyTypes, ParsesKeygenCertificates) {
  ScratchDir dir;
  testing::KeygenPair(dir / "ca", GetParam());
  testing::KeygenPair(dir / "ed_ca", testing::kKeySpecs[0]);
  testing::KeygenPair(dir / "key", GetParam());
  ASSERT_TRUE(testing::Run("ssh-keygen -q -s " + Sh(dir / "ca") +
                           " -h -I host-id -n web1.example,10.0.0.5 -z 77"
                           " -V 20200101000000Z:20991231000000Z " +
                           Sh(dir / "key.pub")));
  auto host = ReadCert(dir / "key-cert.pub");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Type(), std::string(GetParam().sshType) + "-cert-v01@openssh.com");
  EXPECT_EQ(host->certType, Certificate::kHostCert);
  EXPECT_EQ(host->keyId, "host-id");
  EXPECT_EQ(host->serial, 77u);
  EXPECT_EQ(host->validPrincipals, (std::vector<std::string>{"web1.example", "10.0.0.5"}));
  // The -V bounds in Unix seconds, UTC: 2020-01-01 is 1577836800, and 2099-12-31 is 4102358400,
  // one day (86400) before 2100 begins.
  EXPECT_EQ(host->validAfter, 1577836800u);
  EXPECT_EQ(host->validBefore, 4102358400u);
  EXPECT_TRUE(host->criticalOptions.empty());
  EXPECT_TRUE(host->extensions.empty());
  EXPECT_GE(host->nonce.size(), 16u);
  auto ca = ParseAuthorizedKey(testing::ReadText(dir / "ca.pub"));
  ASSERT_TRUE(ca.ok());
  EXPECT_TRUE(KeysEqual(*host->signatureKey, *ca->key));
  auto key = ParseAuthorizedKey(testing::ReadText(dir / "key.pub"));
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(KeysEqual(*host->key, *key->key));
  EXPECT_TRUE(host->VerifySignature().ok());

  // The line reads "type base64 comment", so the blob is the text between the first two spaces. It
  // has to be read before the next ssh-keygen run, which writes its certificate for key.pub to
  // this same path.
  std::string line = testing::ReadText(dir / "key-cert.pub");
  std::string b64 = line.substr(line.find(' ') + 1);
  b64 = b64.substr(0, b64.find(' '));
  EXPECT_EQ(host->Marshal(), *DecodeBase64(b64));

  host->keyId = "other";  // any change to a signed field breaks the signature
  EXPECT_FALSE(host->VerifySignature().ok());

  // Without -h this is a user certificate, and without -V it has no time limits, hence 0 and
  // kForever below.
  ASSERT_TRUE(testing::Run("ssh-keygen -q -s " + Sh(dir / "ed_ca") +
                           " -I alice -n alice -O force-command=/bin/true"
                           " -O source-address=10.0.0.0/8 " +
                           Sh(dir / "key.pub")));
  auto user = ReadCert(dir / "key-cert.pub");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->certType, Certificate::kUserCert);
  EXPECT_EQ(user->validAfter, 0u);
  EXPECT_EQ(user->validBefore, Certificate::kForever);
  ASSERT_EQ(user->criticalOptions.size(), 2u);
  EXPECT_EQ(user->criticalOptions[0].name, "force-command");
  // An option's data is itself a length-prefixed string inside the data field, so the value needs
  // a second read to strip the inner length.
  Reader value(View(user->criticalOptions[0].data));
  EXPECT_EQ(value.Text(), "/bin/true");
  EXPECT_EQ(user->criticalOptions[1].name, "source-address");
  ASSERT_EQ(user->extensions.size(), 5u);  // ssh-keygen's default permit-* set
  EXPECT_EQ(user->extensions[0].name, "permit-X11-forwarding");
  EXPECT_TRUE(user->VerifySignature().ok());
}

// Certificates signed here are accepted by ssh-keygen, which checks the CA signature when it
// reads a certificate.
TEST_P(CertKeyTypes, KeygenAcceptsCertificatesSignedHere) {
  auto ca = testing::NewSigner(GetParam());
  auto key = testing::NewSigner(testing::kKeySpecs[0]);
  ASSERT_TRUE(ca && key);
  for (const std::string& algorithm : ca->Algorithms()) {
    SCOPED_TRACE(algorithm);
    Certificate cert;
    cert.nonce = Bytes(32, 7);
    // Marshalling and parsing again gives the certificate a public key object of its own;
    // release() hands it from the parse result to the shared pointer.
    cert.key = std::shared_ptr<const PublicKey>(ParsePublicKey(key->Public().Marshal())->release());
    cert.certType = Certificate::kHostCert;
    cert.keyId = "made here";
    cert.validPrincipals = {"a.example"};
    cert.validBefore = Certificate::kForever;
    ASSERT_TRUE(cert.SignWith(*ca, algorithm).ok());
    EXPECT_TRUE(cert.VerifySignature().ok());
    ScratchDir dir;
    testing::WriteText(dir / "c-cert.pub", MarshalAuthorizedKey(cert));
    EXPECT_TRUE(testing::Run("ssh-keygen -L -f " + Sh(dir / "c-cert.pub")));
    Certificate damaged = cert;
    // Changes a copy, so cert stays intact for the round trip below. The flipped bit lies near the
    // end, clear of the algorithm name at the front of the signature.
    damaged.signature[damaged.signature.size() - 2] ^= 1;
    testing::WriteText(dir / "d-cert.pub", MarshalAuthorizedKey(damaged));
    EXPECT_FALSE(testing::Run("ssh-keygen -L -f " + Sh(dir / "d-cert.pub")));
    auto again = ParseCertificate(cert.Marshal());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ((*again)->Marshal(), cert.Marshal());
  }
}

INSTANTIATE_TEST_SUITE_P(Ssh, CertKeyTypes, ::testing::ValuesIn(testing::kKeySpecs),
                         testing::TestName);

// An RSA CA signs with each of its algorithms, SHA-1 ssh-rsa included; each verifies.
TEST(Certificate, KeygenRsaSignatureAlgorithms) {
  ScratchDir dir;
  testing::KeygenPair(dir / "ca", testing::kKeySpecs[4]);
  testing::KeygenPair(dir / "key", testing::kKeySpecs[0]);
  for (const char* algorithm : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}) {
    SCOPED_TRACE(algorithm);
    ASSERT_TRUE(testing::Run("ssh-keygen -q -s " + Sh(dir / "ca") + " -t " + algorithm + " -I id " +
                             Sh(dir / "key.pub")));
    // Each pass overwrites key-cert.pub, so the certificate is read and checked before the next
    // algorithm signs.
    auto cert = ReadCert(dir / "key-cert.pub");
    ASSERT_TRUE(cert);
    // The signature blob starts with the name of the algorithm that made it, which shows that the
    // CA used the one asked for.
    Reader sig(cert->signature);
    EXPECT_EQ(sig.Text(), algorithm);
    EXPECT_TRUE(cert->VerifySignature().ok());
    // Flipping a bit changes the serial whatever its value, so the signed content is sure to
    // differ.
    cert->serial ^= 1;
    EXPECT_FALSE(cert->VerifySignature().ok());
  }
}

// The result is unsigned and has no CA key: callers either call SignWith or set signatureKey
// themselves. Option names are in lexical order, as the parser demands, and reserved is filled so
// that a round trip shows it is kept.
Certificate MadeHere(const Signer& key) {
  Certificate cert;
  cert.nonce = Bytes(16, 3);
  cert.key = std::shared_ptr<const PublicKey>(ParsePublicKey(key.Public().Marshal())->release());
  cert.certType = Certificate::kUserCert;
  cert.validPrincipals = {"p"};
  cert.validBefore = Certificate::kForever;
  cert.criticalOptions = {{"force-command", "\0\0\0\x01x"}, {"source-address", ""}};
  cert.extensions = {{"permit-pty", ""}};
  cert.reserved = {1, 2};
  return cert;
}

TEST(Certificate, RejectsMalformedBlobs) {
  auto ca = testing::NewSigner(testing::kKeySpecs[0]);
  auto key = testing::NewSigner(testing::kKeySpecs[1]);
  Certificate cert = MadeHere(*key);
  ASSERT_TRUE(cert.SignWith(*ca, "ssh-ed25519").ok());
  Bytes good = cert.Marshal();
  auto parsed = ParseCertificate(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ((*parsed)->Marshal(), good);
  EXPECT_EQ((*parsed)->reserved, (Bytes{1, 2}));
  EXPECT_TRUE((*parsed)->VerifySignature().ok());

  for (size_t n = 0; n < good.size(); ++n)  // every truncation fails cleanly
    EXPECT_FALSE(ParseCertificate(ByteView(good).first(n)).ok()) << n;
  // One byte past the end must fail too: the parser has to use up the whole blob.
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ParseCertificate(longer).ok());

  struct Case {
    const char* name;
    std::function<void(Certificate&)> change;
    const char* error;
  } cases[] = {
      {"OptionsOutOfOrder",
       [](Certificate& c) {
         c.criticalOptions = {{"source-address", ""}, {"force-command", ""}};
       },
       "ssh: certificate options are not in lexical order"},
      {"DuplicateExtension",
       [](Certificate& c) {
         // Equal names give the ordering error as well, because each name must sort strictly after
         // the one before it.
         c.extensions = {{"permit-pty", ""}, {"permit-pty", ""}};
       },
       "ssh: certificate options are not in lexical order"},
      {"CertificateAsCa",
       [&](Certificate& c) {
         c.signatureKey = std::shared_ptr<const PublicKey>(ParseCertificate(good)->release());
       },
       "ssh: signature key is a certificate"},
  };
  for (const Case& c : cases) {
    Certificate bad = MadeHere(*key);
    // These certificates are never signed. The CA key is borrowed from the good one so that the
    // field is valid, and it is set before change() runs because CertificateAsCa replaces it.
    bad.signatureKey = cert.signatureKey;
    c.change(bad);
    auto result = ParseCertificate(bad.Marshal());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }

  Writer dss;
  dss.String("ssh-dss-cert-v01@openssh.com").String(Bytes(16, 0));
  EXPECT_FALSE(ParsePublicKey(dss.bytes()).ok());
}

}  // namespace
}  // namespace vkt::ssh
