// What status and config take from OpenSSH certificates: the host CA keys of a host CA file and
// a certificate's validity.
#include "enrol/cert_facts.h"

#include <gtest/gtest.h>

#include "ssh/authorized_keys.h"
#include "ssh_test_support.h"

namespace vkt::enrol {
namespace {

using ssh::Certificate;

std::shared_ptr<const ssh::PublicKey> Copy(const ssh::PublicKey& key) {
  return std::shared_ptr<const ssh::PublicKey>(ssh::ParsePublicKey(key.Marshal())->release());
}

// The line of a host certificate for a fresh key, signed by `ca`.
std::string CertLine(const ssh::Signer& ca, uint64_t validBefore = Certificate::kForever) {
  auto key = ssh::testing::NewSigner(ssh::testing::kKeySpecs[0]);
  Certificate cert;
  cert.nonce = ssh::Bytes(16, 1);
  cert.key = Copy(key->Public());
  cert.certType = Certificate::kHostCert;
  cert.validBefore = validBefore;
  EXPECT_TRUE(cert.SignWith(ca, ca.Algorithms()[0]).ok());
  return ssh::MarshalAuthorizedKey(cert);
}

// Each signing key once, in the order of its first certificate; plain keys are no CA's.
TEST(HostCAKeysTest, EverySigningKeyOnce) {
  auto first = ssh::testing::NewSigner(ssh::testing::kKeySpecs[0]);
  auto second = ssh::testing::NewSigner(ssh::testing::kKeySpecs[1]);
  const std::string text = CertLine(*first) + "# rotated\n" +
                           ssh::MarshalAuthorizedKey(second->Public()) + CertLine(*second) +
                           CertLine(*first);
  const auto keys = HostCAKeys(text);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(ssh::KeysEqual(*keys[0], first->Public()));
  EXPECT_TRUE(ssh::KeysEqual(*keys[1], second->Public()));
  EXPECT_TRUE(HostCAKeys(ssh::MarshalAuthorizedKey(first->Public())).empty());
  EXPECT_TRUE(HostCAKeys("").empty());
}

TEST(SSHCertValidityTest, ForeverAndFarFuture) {
  auto ca = ssh::testing::NewSigner(ssh::testing::kKeySpecs[0]);
  Certificate cert;
  cert.validAfter = 0;
  cert.validBefore = Certificate::kForever;
  EXPECT_FALSE(SSHCertValidity(cert).until.has_value());
  // Past the year 9999: its last second, which the time forms can write.
  cert.validBefore = Certificate::kForever - 1;
  EXPECT_EQ(common::RFC3339Text(*SSHCertValidity(cert).until), "9999-12-31T23:59:59Z");
  EXPECT_EQ(common::RFC3339Text(SSHCertValidity(cert).from), "1970-01-01T00:00:00Z");
  auto parsed = ParseSSHCertificate(CertLine(*ca, 1800000000));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ((*parsed)->validBefore, 1800000000u);
  EXPECT_FALSE(ParseSSHCertificate(ssh::MarshalAuthorizedKey(ca->Public())).ok());
}

}  // namespace
}  // namespace vkt::enrol
