/*
 * Builds SSH host certificates, spoils one property or two, and checks that CertChecker accepts
 * them or refuses them with the expected reason. Fixture supplies the keys, a certificate that
 * passes, and a checker with a fixed clock that trusts one CA. A certificate is changed first and
 * signed afterwards, because the signature covers its fields; damage to the signature itself comes
 * after signing. The final tests take their certificates from ssh-keygen, so they need that
 * program and run by the real clock.
 */
#include "ssh/cert_checker.h"

#include <gtest/gtest.h>

#include "ssh/authorized_keys.h"
#include "ssh_test_support.h"

namespace vkt::ssh {
namespace {

using testing::ScratchDir;
using testing::Sh;

constexpr int64_t kNow = 1700000000;

// Goes through the wire form to get a separately owned key, which can outlive the signer it came
// from.
std::shared_ptr<const PublicKey> Copy(const PublicKey& key) {
  return std::shared_ptr<const PublicKey>(ParsePublicKey(key.Marshal())->release());
}

struct Fixture {
  std::unique_ptr<Signer> ca = testing::NewSigner(testing::kKeySpecs[0]);
  std::unique_ptr<Signer> otherCa = testing::NewSigner(testing::kKeySpecs[1]);
  std::unique_ptr<Signer> hostKey = testing::NewSigner(testing::kKeySpecs[2]);

  // A host certificate that passes every check for "web1.example:22" at kNow.
  Certificate Good() const {
    Certificate cert;
    cert.nonce = Bytes(16, 1);
    cert.key = Copy(hostKey->Public());
    cert.certType = Certificate::kHostCert;
    cert.keyId = "web1";
    cert.validPrincipals = {"web1.example", "10.1.2.3"};
    // One minute either side of kNow, so a case has to move just one end to make the certificate
    // invalid.
    cert.validAfter = kNow - 60;
    cert.validBefore = kNow + 60;
    return cert;
  }

  CertChecker Checker() const {
    CertChecker checker;
    // The lambda below captures this shared pointer by value, so the checker does not depend on
    // the Fixture staying alive.
    std::shared_ptr<const PublicKey> trusted = Copy(ca->Public());
    checker.isHostAuthority = [trusted](const PublicKey& authority, const std::string&) {
      return KeysEqual(authority, *trusted);
    };
    checker.isRevoked = [](const Certificate&) { return false; };
    checker.clock = [] { return kNow; };
    return checker;
  }
};

struct Case {
  const char* name;
  std::function<void(Certificate&)> change;  // applied before signing
  const char* address;
  const char* refusal;  // empty: accepted
  // Gives a correct signature from a CA that the checker does not trust.
  bool signByOtherCa = false;
  bool damageSignature = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostCertChecks : public ::testing::TestWithParam<Case> {};

TEST_P(HostCertChecks, AcceptsOrRefusesWithItsReason) {
  const Case& c = GetParam();
  Fixture f;
  Certificate cert = f.Good();
  // A null change leaves the certificate as Good built it.
  if (c.change) c.change(cert);
  const Signer& ca = c.signByOtherCa ? *f.otherCa : *f.ca;
  // Signed only now, so the signature covers the change; otherwise a case meant to be accepted
  // would fail on its signature.
  ASSERT_TRUE(cert.SignWith(ca, ca.Algorithms()[0]).ok());
  // Flips a single bit, so the signature keeps its length and its algorithm name.
  if (c.damageSignature) cert.signature.back() ^= 1;
  // The temporary checker lives until the end of this statement, so the callback taken from it can
  // be called here.
  Status status = f.Checker().Callback()(c.address, cert);
  if (std::string(c.refusal).empty())
    EXPECT_TRUE(status.ok()) << status.error().message;
  else
    EXPECT_EQ(status ? "" : status.error().message, c.refusal);
}

// The rows fix the order of the checks: critical options, principal, validity, signature. Validity
// includes its start but not its end: validAfter equal to kNow passes, validBefore equal to kNow
// has expired. Dates are unsigned 64-bit values, and those too large for a signed one are special:
// a start of 1 << 63 is not yet valid and an end of kForever - 1 has expired, while kForever
// itself never expires. An empty principal list accepts any host.
const Case kCases[] = {
    {"Accepted", nullptr, "web1.example:22", ""},
    {"AcceptedByAddressPrincipal", nullptr, "10.1.2.3:4022", ""},
    {"AcceptedBracketedHost", [](Certificate& c) { c.validPrincipals = {"::1"}; }, "[::1]:22", ""},
    {"NoPrincipalsAcceptsAnyName", [](Certificate& c) { c.validPrincipals.clear(); },
     "anything.example:22", ""},
    {"ForeverNeverExpires", [](Certificate& c) { c.validBefore = Certificate::kForever; },
     "web1.example:22", ""},
    {"SourceAddressIsLetThrough",
     [](Certificate& c) {
       // The value is no address at all, yet the certificate passes: the host check does not
       // evaluate this option.
       c.criticalOptions = {{"source-address", "x"}};
     },
     "web1.example:22", ""},
    {"ExtensionsAreIgnored",
     [](Certificate& c) {
       // An unknown extension does no harm, whereas an unknown critical option is refused.
       c.extensions = {{"whatever@example.com", ""}};
     },
     "web1.example:22", ""},
    {"UserCertificate", [](Certificate& c) { c.certType = Certificate::kUserCert; },
     "web1.example:22", "ssh: certificate presented as a host key has type 1"},
    {"UnknownCertType", [](Certificate& c) { c.certType = 7; }, "web1.example:22",
     "ssh: certificate presented as a host key has type 7"},
    {"OtherCa", nullptr, "web1.example:22", "ssh: no authorities for hostname: web1.example:22",
     true},
    {"AddressWithoutPort", nullptr, "web1.example",
     "address web1.example: missing port in address"},
    {"UnsupportedCriticalOption",
     [](Certificate& c) {
       c.criticalOptions = {{"force-command", "x"}};
     },
     "web1.example:22", "ssh: unsupported critical option \"force-command\" in certificate"},
    {"PrincipalNotListed", nullptr, "web2.example:22",
     "ssh: principal \"web2.example\" not in the set of valid principals for given certificate: "
     "[\"web1.example\" \"10.1.2.3\"]"},
    {"PrincipalCaseMatters", nullptr, "WEB1.example:22",
     "ssh: principal \"WEB1.example\" not in the set of valid principals for given certificate: "
     "[\"web1.example\" \"10.1.2.3\"]"},
    {"PrincipalQuotedGoStyle",
     [](Certificate& c) {
       // In the message, quotes, tabs and bytes that are not valid UTF-8 are escaped, but a valid
       // sequence such as "\xc3\xa9" is printed as it is.
       c.validPrincipals = {"a\"b", "tab\there", "\xff", "\xc3\xa9"};
     },
     "x:22",
     "ssh: principal \"x\" not in the set of valid principals for given certificate: "
     "[\"a\\\"b\" \"tab\\there\" \"\\xff\" \"\xc3\xa9\"]"},
    {"ValidOneSecondFromNow", [](Certificate& c) { c.validAfter = kNow + 1; }, "web1.example:22",
     "ssh: cert is not yet valid"},
    {"ValidFromNow", [](Certificate& c) { c.validAfter = kNow; }, "web1.example:22", ""},
    {"ValidAfterBeyondSignedRange", [](Certificate& c) { c.validAfter = 1ull << 63; },
     "web1.example:22", "ssh: cert is not yet valid"},
    {"ExpiredAtValidBefore", [](Certificate& c) { c.validBefore = kNow; }, "web1.example:22",
     "ssh: cert has expired"},
    {"ValidBeforeBeyondSignedRange",
     [](Certificate& c) { c.validBefore = Certificate::kForever - 1; }, "web1.example:22",
     "ssh: cert has expired"},
    {"BadSignature", nullptr, "web1.example:22", "ssh: certificate signature does not verify",
     false, true},
    // The order of the checks: the earliest failing one is reported.
    {"PrincipalBeforeValidity", [](Certificate& c) { c.validBefore = kNow - 1; }, "web2.example:22",
     "ssh: principal \"web2.example\" not in the set of valid principals for given certificate: "
     "[\"web1.example\" \"10.1.2.3\"]"},
    {"OptionBeforePrincipal",
     [](Certificate& c) {
       // The option and the principal are both wrong here, and the option is the one reported.
       c.criticalOptions = {{"verify-required", ""}};
     },
     "web2.example:22", "ssh: unsupported critical option \"verify-required\" in certificate"},
    {"ValidityBeforeSignature", [](Certificate& c) { c.validBefore = kNow - 1; }, "web1.example:22",
     "ssh: cert has expired", false, true},
};

INSTANTIATE_TEST_SUITE_P(Ssh, HostCertChecks, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostCertChecks, PlainKeyRefusedWithoutAskingTheAuthority) {
  Fixture f;
  CertChecker checker = f.Checker();
  bool asked = false;
  // The assignment also returns true, so this authority would accept; the refusal must come from
  // the key not being a certificate.
  checker.isHostAuthority = [&](const PublicKey&, const std::string&) { return asked = true; };
  Status status = checker.CheckHostKey("web1.example:22", f.hostKey->Public());
  EXPECT_EQ(status ? "" : status.error().message, "ssh: non-certificate host key");
  EXPECT_FALSE(asked);
}

TEST(HostCertChecks, AuthorityGetsSigningKeyAndAddressAsDialled) {
  Fixture f;
  Certificate cert = f.Good();
  ASSERT_TRUE(cert.SignWith(*f.ca, "ssh-ed25519").ok());
  CertChecker checker = f.Checker();
  std::string seenAddress;
  bool sawCa = false;
  // The authority sees the address with its port, whereas principals are compared with the host
  // alone.
  checker.isHostAuthority = [&](const PublicKey& authority, const std::string& address) {
    seenAddress = address;
    sawCa = KeysEqual(authority, f.ca->Public());
    return true;
  };
  EXPECT_TRUE(checker.CheckHostKey("web1.example:2222", cert).ok());
  EXPECT_EQ(seenAddress, "web1.example:2222");
  EXPECT_TRUE(sawCa);
}

TEST(HostCertChecks, RevokedCertificateRefused) {
  Fixture f;
  Certificate cert = f.Good();
  // Set before signing, because the serial is part of the signed data.
  cert.serial = 42;
  ASSERT_TRUE(cert.SignWith(*f.ca, "ssh-ed25519").ok());
  CertChecker checker = f.Checker();
  // What counts as revoked is decided by this function alone; the checker adds the serial to the
  // error.
  checker.isRevoked = [](const Certificate& c) { return c.serial == 42; };
  Status status = checker.CheckHostKey("web1.example:22", cert);
  EXPECT_EQ(status ? "" : status.error().message, "ssh: certificate serial 42 revoked");
}

TEST(HostCertChecks, SystemClockByDefault) {
  Fixture f;
  Certificate cert = f.Good();
  cert.validAfter = 0;
  cert.validBefore = Certificate::kForever;
  ASSERT_TRUE(cert.SignWith(*f.ca, "ssh-ed25519").ok());
  CertChecker checker = f.Checker();
  // Without a clock function the checker falls back to the system time, for which the widest
  // possible validity passes.
  checker.clock = nullptr;
  EXPECT_TRUE(checker.CheckHostKey("web1.example:22", cert).ok());
  cert.validBefore = kNow;  // long past by the system clock
  // Signed again after the change, so the refusal below cannot come from a stale signature.
  ASSERT_TRUE(cert.SignWith(*f.ca, "ssh-ed25519").ok());
  EXPECT_FALSE(checker.CheckHostKey("web1.example:22", cert).ok());
}

// A host certificate made by ssh-keygen -h, checked as it comes off the wire.
TEST(HostCertChecks, KeygenHostCertificate) {
  ScratchDir dir;
  testing::KeygenPair(dir / "ca", testing::kKeySpecs[4]);
  testing::KeygenPair(dir / "host", testing::kKeySpecs[1]);
  // -h asks for a host certificate, -n lists its principals and -V makes it valid from five
  // minutes ago to five minutes ahead. The result is written beside the public key as
  // host-cert.pub.
  ASSERT_TRUE(testing::Run("ssh-keygen -q -s " + Sh(dir / "ca") +
                           " -h -I h -n localhost,127.0.0.1 -V -5m:+5m " + Sh(dir / "host.pub")));
  auto cert = ParseAuthorizedKey(testing::ReadText(dir / "host-cert.pub"));
  auto ca = ParseAuthorizedKey(testing::ReadText(dir / "ca.pub"));
  ASSERT_TRUE(cert.ok() && ca.ok());
  // The clock and isRevoked stay unset, so this also shows that a checker works with nothing but
  // an authority.
  CertChecker checker;
  // Moved into a shared pointer because a std::function needs captures that can be copied.
  std::shared_ptr<const PublicKey> trusted = std::move(ca->key);
  checker.isHostAuthority = [trusted](const PublicKey& a, const std::string&) {
    return KeysEqual(a, *trusted);
  };
  EXPECT_TRUE(checker.CheckHostKey("127.0.0.1:4022", *cert->key).ok());
  EXPECT_TRUE(checker.CheckHostKey("localhost:22", *cert->key).ok());
  // This address is not among the principals given to -n.
  EXPECT_FALSE(checker.CheckHostKey("127.0.0.2:22", *cert->key).ok());
}

// Host certificates from an RSA CA: the SHA-2 signatures pass, SHA-1 ssh-rsa is refused by name.
TEST(HostCertChecks, RsaCaSignatureAlgorithms) {
  ScratchDir dir;
  testing::KeygenPair(dir / "ca", testing::kKeySpecs[4]);
  testing::KeygenPair(dir / "host", testing::kKeySpecs[0]);
  auto ca = ParseAuthorizedKey(testing::ReadText(dir / "ca.pub"));
  ASSERT_TRUE(ca.ok());
  CertChecker checker;
  std::shared_ptr<const PublicKey> trusted = std::move(ca->key);
  checker.isHostAuthority = [trusted](const PublicKey& a, const std::string&) {
    return KeysEqual(a, *trusted);
  };
  const struct {
    const char* algorithm;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"rsa-sha2-256", ""},
      {"rsa-sha2-512", ""},
      {"ssh-rsa", "ssh: certificate signature algorithm \"ssh-rsa\" not accepted (SHA-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    // There is no -n, so the certificate lists no principals and any host name passes, which
    // leaves the signature algorithm as the only difference between rounds. Each round replaces
    // host-cert.pub, so it has to be read again below.
    ASSERT_TRUE(testing::Run("ssh-keygen -q -s " + Sh(dir / "ca") + " -t " + c.algorithm +
                             " -h -I h -V -5m:+5m " + Sh(dir / "host.pub")));
    auto cert = ParseAuthorizedKey(testing::ReadText(dir / "host-cert.pub"));
    ASSERT_TRUE(cert.ok());
    Status status = checker.CheckHostKey("127.0.0.1:22", *cert->key);
    EXPECT_EQ(status ? "" : status.error().message, c.refusal);
  }
}

}  // namespace
}  // namespace vkt::ssh
