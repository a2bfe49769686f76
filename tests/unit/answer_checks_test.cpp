// Checks of an Auth Server answer: PEM bundles and the TLS certificate's key.
#include "enrol/answer_checks.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "enrol/keys.h"

namespace vkt::enrol {
namespace {

// A self-signed certificate for `key`, as PEM.
std::string SelfSigned(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid from now for 3600 seconds, one hour, so the certificate is current whenever the test
  // runs.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  // Copies the subject as it is now, so the name entry has to be added first. Equal names make the
  // certificate self-issued.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert.get(), key, EVP_sha256());
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  // The pointer refers to memory the BIO owns and is not null-terminated, hence the copy by length
  // before `bio` is freed.
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Members are initialised in the order they are declared, so `key_` has to stand before `cert_`,
// which is signed with it.
class AnswerChecksTest : public ::testing::Test {
 protected:
  PKeyPtr key_ = GenerateECKey().value();
  PKeyPtr other_ = GenerateECKey().value();
  std::string cert_ = SelfSigned(key_.get());
};

TEST_F(AnswerChecksTest, PEMBundles) {
  // The BEGIN and END lines are well formed, so only the content can make this block fail.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string otherType = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  const struct {
    const char* name;
    std::string pem;
    bool ok;
  } cases[] = {
      {"one certificate", cert_, true},
      {"two certificates with text between", cert_ + "comment\n" + cert_, true},
      {"empty", "", false},
      {"no PEM at all", "garbage\n", false},
      {"a block that does not parse", broken, false},
      {"a good one, then a broken one", cert_ + broken, false},
      {"a block of another type", cert_ + otherType, false},
  };
  // One bad block spoils the whole bundle, even after a good one. Each failure gives the same
  // message, led by the field name passed in.
  for (const auto& c : cases) {
    Status st = CheckPEMBundle("TLSCACertBundle", c.pem);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message, "TLSCACertBundle: not a bundle of PEM certificates");
    }
  }
}

// The same certificate is checked against two keys: its own passes and a stranger's is refused, so
// the refusal can only come from the key comparison.
TEST_F(AnswerChecksTest, TLSCertificateMustCertifyTheKeyOfThisRun) {
  auto mine = PKIXPublicKeyDER(key_.get());
  auto theirs = PKIXPublicKeyDER(other_.get());
  // Both results are dereferenced below, so a failed encoding has to stop the test here.
  ASSERT_TRUE(mine && theirs);
  EXPECT_TRUE(CheckTLSCertificate("TLSCertificate", cert_, *mine, false));
  Status st = CheckTLSCertificate("TLSCertificate", cert_, *theirs, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "TLSCertificate: certificate is not for the key of this login");
}

}  // namespace
}  // namespace vkt::enrol
