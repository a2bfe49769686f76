#include "ssh/private_key.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "ssh/authorized_keys.h"
#include "ssh/certificate.h"
#include "ssh_test_support.h"

namespace vkt::ssh {
namespace {

using Outcome = PrivateKeyParse::Outcome;
using testing::ScratchDir;
using testing::Sh;

constexpr const char* kPassphrase = "correct horse";

struct Format {
  const char* name;
  const char* make;   // shell command with {key} for the key path and {pass} for the passphrase
  const char* label;  // the PEM type it writes
  bool encrypted;
  // Writes the public key line to {key}.pub; ssh-keygen -y when empty (it reads no PEM Ed25519).
  const char* derive = "";
};

// The Ed25519 public key from OpenSSL as an authorized-keys line: the last 32 bytes of the
// SubjectPublicKeyInfo behind the ssh-ed25519 blob header.
constexpr const char* kDeriveEd25519 =
    "openssl pkey -in {key} -passin pass:{pass} -pubout -outform DER | tail -c 32 > {key}.raw && "
    "{ printf 'ssh-ed25519 '; { printf '\\000\\000\\000\\013ssh-ed25519\\000\\000\\000\\040'; "
    "cat {key}.raw; } | base64 -w0; } > {key}.pub";

const Format kFormats[] = {
    {"OpensshEd25519", "ssh-keygen -q -t ed25519 -N '' -f {key}", "OPENSSH PRIVATE KEY", false},
    {"OpensshP256", "ssh-keygen -q -t ecdsa -b 256 -N '' -f {key}", "OPENSSH PRIVATE KEY", false},
    {"OpensshP384", "ssh-keygen -q -t ecdsa -b 384 -N '' -f {key}", "OPENSSH PRIVATE KEY", false},
    {"OpensshP521", "ssh-keygen -q -t ecdsa -b 521 -N '' -f {key}", "OPENSSH PRIVATE KEY", false},
    {"OpensshRsa", "ssh-keygen -q -t rsa -b 2048 -N '' -f {key}", "OPENSSH PRIVATE KEY", false},
    {"OpensshAes256CtrEd25519", "ssh-keygen -q -t ed25519 -a 4 -N {pass} -f {key}",
     "OPENSSH PRIVATE KEY", true},
    {"OpensshAes256CtrRsa", "ssh-keygen -q -t rsa -b 2048 -a 2 -N {pass} -f {key}",
     "OPENSSH PRIVATE KEY", true},
    {"OpensshAes256GcmP256",
     "ssh-keygen -q -t ecdsa -b 256 -a 3 -Z aes256-gcm@openssh.com -N {pass} -f {key}",
     "OPENSSH PRIVATE KEY", true},
    {"OpensshAes128CbcP521", "ssh-keygen -q -t ecdsa -b 521 -a 2 -Z aes128-cbc -N {pass} -f {key}",
     "OPENSSH PRIVATE KEY", true},
    {"Pkcs1Rsa", "ssh-keygen -q -m PEM -t rsa -b 2048 -N '' -f {key}", "RSA PRIVATE KEY", false},
    {"Sec1P384", "ssh-keygen -q -m PEM -t ecdsa -b 384 -N '' -f {key}", "EC PRIVATE KEY", false},
    {"Pkcs1RsaAes128", "ssh-keygen -q -m PEM -t rsa -b 2048 -N {pass} -f {key}", "RSA PRIVATE KEY",
     true},
    {"Pkcs1RsaDes3", "openssl genrsa -traditional -des3 -passout pass:{pass} -out {key} 2048",
     "RSA PRIVATE KEY", true},
    {"Pkcs1RsaAes192", "openssl genrsa -traditional -aes192 -passout pass:{pass} -out {key} 2048",
     "RSA PRIVATE KEY", true},
    {"Sec1P256Aes256",
     "openssl ecparam -genkey -name prime256v1 -noout | openssl ec -aes256 -passout pass:{pass} "
     "-out {key}",
     "EC PRIVATE KEY", true},
    {"Pkcs8Ed25519", "openssl genpkey -algorithm ed25519 -out {key}", "PRIVATE KEY", false,
     kDeriveEd25519},
    {"Pkcs8P521", "ssh-keygen -q -m PKCS8 -t ecdsa -b 521 -N '' -f {key}", "PRIVATE KEY", false},
    {"Pkcs8EncryptedRsa",
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass pass:{pass} "
     "-out {key}",
     "ENCRYPTED PRIVATE KEY", true},
    {"Pkcs8EncryptedP384",
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -aes128 -pass pass:{pass} "
     "-out {key}",
     "ENCRYPTED PRIVATE KEY", true},
    {"Pkcs8EncryptedEd25519",
     "openssl genpkey -algorithm ed25519 -aes128 -pass pass:{pass} -out {key}",
     "ENCRYPTED PRIVATE KEY", true, kDeriveEd25519},
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

std::string Expand(const std::string& command, const std::string& key) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command.compare(i, 5, "{key}") == 0) {
      out += Sh(key);
      i += 4;
    } else if (command.compare(i, 6, "{pass}") == 0) {
      out += Sh(kPassphrase);
      i += 5;
    } else {
      out += command[i];
    }
  }
  return out;
}

class PrivateKeyFormats : public ::testing::TestWithParam<Format> {};

// Each format parses to a signer whose public key is the one ssh-keygen derives from the same
// file; encrypted ones need the passphrase and refuse a wrong one.
TEST_P(PrivateKeyFormats, Parses) {
  const Format& f = GetParam();
  ScratchDir dir;
  std::string path = dir / "key";
  ASSERT_TRUE(testing::Run(Expand(f.make, path))) << Expand(f.make, path);
  std::string pem = testing::ReadText(path);
  ASSERT_NE(pem.find(std::string("-----BEGIN ") + f.label + "-----"), std::string::npos) << pem;

  PrivateKeyParse bare = ParsePrivateKey(pem);
  if (f.encrypted) {
    EXPECT_EQ(bare.outcome, Outcome::NeedsPassphrase) << bare.error;
    PrivateKeyParse wrong = ParsePrivateKey(pem, std::string("wrong horse"));
    EXPECT_EQ(wrong.outcome, Outcome::Failed);
    EXPECT_FALSE(wrong.signer);
    PrivateKeyParse empty = ParsePrivateKey(pem, std::string());
    EXPECT_EQ(empty.outcome, Outcome::Failed);
  }
  PrivateKeyParse parsed = ParsePrivateKey(pem, std::string(kPassphrase));
  ASSERT_EQ(parsed.outcome, Outcome::Parsed) << parsed.error;
  ASSERT_TRUE(parsed.signer);
  if (!f.encrypted) {
    EXPECT_EQ(bare.outcome, Outcome::Parsed) << bare.error;
  }

  // ssh-keygen (or OpenSSL) derives the public key from the same file.
  std::string derive = *f.derive ? f.derive : "ssh-keygen -y -P {pass} -f {key} > {key}.pub";
  ASSERT_TRUE(testing::Run("chmod 600 " + Sh(path) + " && " + Expand(derive, path)));
  auto derived = ParseAuthorizedKey(testing::ReadText(path + ".pub"));
  ASSERT_TRUE(derived.ok()) << derived.error().message;
  EXPECT_TRUE(KeysEqual(*derived->key, parsed.signer->Public()));

  const Bytes data = {1, 2, 3};
  for (const std::string& algorithm : parsed.signer->Algorithms()) {
    auto sig = parsed.signer->Sign(data, algorithm);
    ASSERT_TRUE(sig.ok()) << sig.error().message;
    EXPECT_TRUE(derived->key->Verify(data, *sig).ok()) << algorithm;
  }
}

INSTANTIATE_TEST_SUITE_P(Ssh, PrivateKeyFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// The traditional PEM encryption with an empty passphrase is still encryption.
TEST(PrivateKey, EmptyPassphraseOnTraditionalPem) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  unsigned char empty[1] = {0};
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_256_cbc(), empty, 0,
                                                 nullptr, nullptr),
            1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(len));
  ASSERT_NE(pem.find("DEK-Info: AES-256-CBC,"), std::string::npos);
  EXPECT_EQ(ParsePrivateKey(pem).outcome, Outcome::NeedsPassphrase);
  EXPECT_EQ(ParsePrivateKey(pem, std::string("x")).outcome, Outcome::Failed);
  EXPECT_EQ(ParsePrivateKey(pem, std::string()).outcome, Outcome::Parsed);
}

TEST(PrivateKey, RejectsDamagedInput) {
  ScratchDir dir;
  ASSERT_TRUE(testing::Run("ssh-keygen -q -t ed25519 -N '' -f " + Sh(dir / "k")));
  std::string good = testing::ReadText(dir / "k");
  ASSERT_EQ(ParsePrivateKey(good).outcome, Outcome::Parsed);
  std::string cases[] = {
      "",
      "not a key",
      "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
      good.substr(0, good.size() / 2),                         // no END line
      std::string(good).replace(good.find('\n') + 5, 1, "!"),  // not Base64
  };
  for (const std::string& text : cases) {
    PrivateKeyParse parsed = ParsePrivateKey(text);
    EXPECT_EQ(parsed.outcome, Outcome::Failed) << text;
    EXPECT_FALSE(parsed.error.empty());
  }
}

// Inputs the fuzzers found, kept in tests/unit/data/ssh.
TEST(PrivateKey, FuzzFindings) {
  const char* dataDir = std::getenv("VKT_TEST_DATA");
  ASSERT_NE(dataDir, nullptr);
  // An OpenSSH RSA key whose n = p * q but whose other parts do not fit: it used to make a
  // signer that signed wrongly.
  PrivateKeyParse parsed = ParsePrivateKey(
      testing::ReadText(std::string(dataDir) + "/ssh/openssh_rsa_inconsistent.key"));
  EXPECT_EQ(parsed.outcome, Outcome::Failed);
  EXPECT_EQ(parsed.error, "ssh: private key parts do not match");
}

// A certificate signer presents the certificate and signs with the key; a certificate for
// another key is refused.
TEST(CertSigner, PairsCertificateWithItsKey) {
  ScratchDir dir;
  testing::KeygenPair(dir / "ca", testing::kKeySpecs[0]);
  testing::KeygenPair(dir / "user", testing::kKeySpecs[4]);
  testing::KeygenPair(dir / "other", testing::kKeySpecs[4]);
  ASSERT_TRUE(testing::Run("ssh-keygen -q -s " + Sh(dir / "ca") + " -I u -n alice " +
                           Sh(dir / "user.pub")));
  auto line = ParseAuthorizedKey(testing::ReadText(dir / "user-cert.pub"));
  ASSERT_TRUE(line.ok());
  std::shared_ptr<const Certificate> cert(dynamic_cast<Certificate*>(line->key.release()));
  ASSERT_TRUE(cert);

  PrivateKeyParse other = ParsePrivateKey(testing::ReadText(dir / "other"));
  ASSERT_EQ(other.outcome, Outcome::Parsed);
  auto mismatched = NewCertSigner(cert, std::move(other.signer));
  EXPECT_FALSE(mismatched.ok());

  PrivateKeyParse key = ParsePrivateKey(testing::ReadText(dir / "user"));
  ASSERT_EQ(key.outcome, Outcome::Parsed);
  auto signer = NewCertSigner(cert, std::move(key.signer));
  ASSERT_TRUE(signer.ok()) << signer.error().message;
  EXPECT_EQ((*signer)->Public().Marshal(), cert->Marshal());
  EXPECT_EQ((*signer)->Algorithms(),
            (std::vector<std::string>{"rsa-sha2-512-cert-v01@openssh.com",
                                      "rsa-sha2-256-cert-v01@openssh.com"}));
  const Bytes data = {9, 9};
  auto sig = (*signer)->Sign(data, "rsa-sha2-256-cert-v01@openssh.com");
  ASSERT_TRUE(sig.ok());
  Reader r(*sig);
  EXPECT_EQ(r.Text(), "rsa-sha2-256");  // the signature names the plain algorithm
  EXPECT_TRUE(cert->Verify(data, *sig).ok());
  EXPECT_FALSE((*signer)->Sign(data, "rsa-sha2-256").ok());
}

}  // namespace
}  // namespace vkt::ssh
