// Key encodings, the encrypted PEM form, and the Auth Server records' JSON form.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "enrol/ca_records.h"
#include "enrol/keys.h"

namespace vkt::enrol {
namespace {

// Decrypts a PEM private key the way OpenSSL's own readers do.
PKeyPtr ReadPEM(const std::string& pem, const char* passphrase) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKeyPtr(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passphrase)));
}

TEST(KeysTest, P256EncodingsAndPem) {
  auto key = GenerateECKey();
  ASSERT_TRUE(key);
  auto spki = PKIXPublicKeyDER(key->get());
  ASSERT_TRUE(spki);
  EXPECT_EQ(spki->size(), 91u);
  auto pem = EncodeECPrivKey(key->get());
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem->substr(pem->size() - 29), "-----END EC PRIVATE KEY-----\n");
  PKeyPtr back = ReadPEM(*pem, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key->get()), 1);
  EXPECT_FALSE(EncodeRSAPrivKey(key->get()));  // the wrong kind of key is refused
}

TEST(KeysTest, PemLinesAre64Columns) {
  std::string der(200, '\x5a');
  std::string pem = PEMBlock("X", "", der);
  size_t start = pem.find('\n') + 1;
  EXPECT_EQ(pem.find('\n', start) - start, 64u);
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_EQ(pem.find('\r'), std::string::npos);
}

TEST(KeysTest, EncryptedPemFormAndDecryption) {
  auto key = GenerateECKey();
  ASSERT_TRUE(key);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key->get(), &der);
  std::string plain(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  for (const char* pass : {"secret", ""}) {
    auto pem = EncryptedPEMBlock("EC PRIVATE KEY", plain, pass);
    ASSERT_TRUE(pem);
    const std::string head =
        "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,";
    ASSERT_EQ(pem->rfind(head, 0), 0u);
    size_t dek = head.size() - 22;
    std::string iv = pem->substr(dek + 22, 33);
    EXPECT_EQ(iv.back(), '\n');
    iv.pop_back();
    EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos) << iv;
    EXPECT_EQ(pem->substr(dek + 22 + 33, 1), "\n");  // empty line before the body
    PKeyPtr back = ReadPEM(*pem, pass);
    ASSERT_TRUE(back) << "passphrase '" << pass << "'";
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key->get()), 1);
    EXPECT_FALSE(ReadPEM(*pem, "not it"));
  }
  // A fresh IV every time.
  EXPECT_NE(*EncryptedPEMBlock("EC PRIVATE KEY", plain, "p"),
            *EncryptedPEMBlock("EC PRIVATE KEY", plain, "p"));
}

TEST(KeysTest, KeySetInRsaModeSharesTheKey) {
  struct Silent : common::Reporter {
    void Line(std::string_view) override { ADD_FAILURE() << "nothing to tell without encryption"; }
    void Prompt(std::string_view) override { ADD_FAILURE() << "no prompt without encryption"; }
    void Notice(std::string_view) override { ADD_FAILURE() << "nothing to wait for"; }
    void Banner(std::string_view) override { ADD_FAILURE() << "no server here"; }
  } silent;
  auto ks = PrepareKeySet(true, false, silent);
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->sshPublicKey, ks->tlsPublicKey);
  EXPECT_EQ(ks->sshPrivateKey.value, ks->tlsPrivateKey.value);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ks->sshPublicKey.data());
  PKeyPtr pub(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(ks->sshPublicKey.size())));
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 4096);
  BIGNUM* e = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(pub.get(), "e", &e));
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  PKeyPtr priv = ReadPEM(ks->sshPrivateKey.value, nullptr);
  ASSERT_TRUE(priv);
  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
}

// The key made from two primes equals, value for value, the one OpenSSL's own generator made from
// them (data/rsa4096.pem, from `openssl genpkey`): d = e^-1 mod lcm(p-1, q-1), not mod (p-1)(q-1),
// and the CRT values that go with it.
TEST(KeysTest, RSAKeyFromPrimesMatchesOpenSSL) {
  const char* dataDir = std::getenv("VKT_TEST_DATA");
  ASSERT_NE(dataDir, nullptr);
  std::ifstream in(std::string(dataDir) + "/rsa4096.pem");
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PKeyPtr want = ReadPEM(pem, nullptr);
  ASSERT_TRUE(want);
  auto param = [](EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return BignumPtr(bn);
  };
  BignumPtr p = param(want.get(), "rsa-factor1"), q = param(want.get(), "rsa-factor2");
  ASSERT_TRUE(p && q);
  auto got = RSAKeyFromPrimes(p.get(), q.get());
  ASSERT_TRUE(got) << got.error().message;
  for (const char* name : {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1",
                           "rsa-exponent2", "rsa-coefficient1"}) {
    BignumPtr a = param(got->get(), name), b = param(want.get(), name);
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ(BN_cmp(a.get(), b.get()), 0) << name;
  }
}

TEST(RecordsTest, RequestKeysInOrderWithBase64AndNull) {
  UserCertificateReq req;
  req.UserName = "a<b>&";
  req.SSHPublicKey = Bytes("\x01\x02\xff");
  EXPECT_EQ(json::Encode(req),
            R"({"UserName":"a\u003cb\u003e\u0026","SSHPublicKey":"AQL/","TLSPublicKey":null,)"
            R"("IssueRSACert":false})");
  HostCertificateReq host;
  host.TLSPublicKey = Bytes("");
  EXPECT_EQ(json::Encode(host),
            R"({"HostId":"","DomainName":"","SSHPublicKey":null,"TLSPublicKey":"",)"
            R"("IssueRSACert":false})");
}

TEST(RecordsTest, ResponsesReadExactThenCaseInsensitive) {
  HostCertificateResp r;
  ASSERT_TRUE(json::Decode(R"({"hostid":"folded","host_id":"ignored","TLSCertificate":"cGVt",)"
                           R"("Extra":[1,2]})",
                           r));
  EXPECT_EQ(r.HostId, "folded");
  EXPECT_EQ(Text(r.TLSCertificate), "pem");

  UserCertificateResp u;
  ASSERT_TRUE(
      json::Decode(R"({"roles":["a","b"],"Roles":["exact"],"config":{"sshproxyaddr":"p:1"}})", u));
  ASSERT_TRUE(u.Roles);
  EXPECT_EQ(*u.Roles, std::vector<std::string>{"exact"});
  EXPECT_EQ(u.Config.SSHProxyAddr, "p:1");
}

TEST(RecordsTest, WrongTypeOrBadBase64SpoilsTheBody) {
  for (const char* body : {R"({"Roles":"admin"})", R"({"SSHCertificate":"%%%"})",
                           R"({"Expires":3600})", R"({"Config":"x"})", R"([1])"}) {
    UserCertificateResp u;
    EXPECT_FALSE(json::Decode(body, u)) << body;
  }
}

TEST(RecordsTest, PlainFormOfAnEmptyRootResponse) {
  RootCATLSCertificateResp r;
  EXPECT_EQ(common::PlainText(r), "{[] { } }");
  r.CACertBundle = Bytes("AB");
  EXPECT_EQ(common::PlainText(r), "{[65 66] { } }");
}

}  // namespace
}  // namespace vkt::enrol
