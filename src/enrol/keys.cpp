/*
 * Makes the key pairs of a download and turns them into public DER and private PEM text.
 * PrepareKeySet drives the rest: it generates the keys, then encodes the SSH key and, unless RSA
 * serves for both, the TLS key. Private halves go through EncodePlain or EncodeEncrypt, which
 * share PrivateDER and PEMBlock; the encrypted path also asks for a passphrase for each key it
 * encodes. Buffers holding a bare private encoding or the passphrase are wiped along the way.
 */
#include "enrol/keys.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <future>

#include "platform/terminal.h"

namespace vkt::enrol {
namespace {

Result<std::string> I2D(EVP_PKEY* key, int (*i2d)(const EVP_PKEY*, unsigned char**),
                        const char* what) {
  unsigned char* der = nullptr;
  // With a null pointer to start from, OpenSSL allocates the buffer itself, and it must be freed
  // here. It may hold a private key, so it is cleared as it is freed.
  int n = i2d(key, &der);
  if (n <= 0) return OpenSSLError(what);
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_clear_free(der, n);
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// The key's traditional private DER: PKCS#1 for RSA, SEC 1 for EC.
Result<std::string> PrivateDER(EVP_PKEY* key, int type) {
  // The PEM label is chosen alongside `type`, so a key of another type would end up under the
  // wrong label.
  if (EVP_PKEY_get_base_id(key) != type) return MakeError("unexpected private key type");
  return I2D(key, i2d_PrivateKey, "private key encoding");
}

// A failure of an encryption that the user asked for: its text is the line the user sees.
Error ToldFailure(const Error& e) { return Told(e.message); }

Result<std::string> EncodePlain(EVP_PKEY* key, int type, const char* pemType) {
  auto der = PrivateDER(key, type);
  if (!der) return der.error();
  std::string pem = PEMBlock(pemType, "", *der);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

Result<std::string> EncodeEncrypt(EVP_PKEY* key, int type, const char* pemType,
                                  common::Reporter& reporter) {
  auto der = PrivateDER(key, type);
  if (!der) return ToldFailure(der.error());
  // The key is encoded before the prompt, so a key that cannot be encoded fails without asking the
  // user for anything.
  auto pass = GetPassphrase(reporter);
  if (!pass) {
    OPENSSL_cleanse(der->data(), der->size());
    return pass.error();
  }
  auto pem = EncryptedPEMBlock(pemType, *der, *pass);
  // Both secrets are wiped before the result is looked at, so the failure path leaves them behind
  // no more than the success path does.
  OPENSSL_cleanse(pass->data(), pass->size());
  OPENSSL_cleanse(der->data(), der->size());
  if (!pem) return ToldFailure(pem.error());
  return pem;
}

}  // namespace

Result<PKeyPtr> GenerateECKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return OpenSSLError("ecdsa key generation");
  return PKeyPtr(key);
}

Result<std::string> RSAPublicKeyDER(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr);
  unsigned char* der = nullptr;
  size_t len = 0;
  // A context can be created even when no encoder matches the request, hence the count.
  // "type-specific" selects the bare PKCS#1 form for RSA instead of SubjectPublicKeyInfo.
  bool ok = ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 &&
            OSSL_ENCODER_to_data(ctx, &der, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return OpenSSLError("rsa public key encoding");
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

Result<std::string> PKIXPublicKeyDER(EVP_PKEY* key) {
  return I2D(key, i2d_PUBKEY, "public key encoding");
}

std::string PEMBlock(std::string_view type, std::string_view headers, std::string_view der) {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL, which the
  // resize drops. For 100 bytes: 34 groups, 136 characters, a buffer of 137, and then lines of 64,
  // 64 and 8.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(n);
  // Built in place in one allocation: no piece of the key is left behind in a freed buffer.
  std::string out;
  out.reserve(2 * type.size() + headers.size() + b64.size() + b64.size() / 64 + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  // The headers bring their own final line feed; this one makes the empty line that separates them
  // from the Base64.
  if (!headers.empty()) out.append(headers).append("\n");
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append("-----END ").append(type).append("-----\n");
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

Result<std::string> EncryptedPEMBlock(std::string_view type, std::string_view der,
                                      std::string_view passphrase) {
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  unsigned char iv[16];
  unsigned char key[32];
  if (RAND_bytes(iv, sizeof iv) != 1) return OpenSSLError("cannot generate IV");
  // The salt argument is read for 8 bytes only, so the start of the IV serves as salt. The last
  // null asks for no derived IV: the cipher uses the random one.
  if (EVP_BytesToKey(cipher, EVP_md5(), iv,
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key, nullptr) != 32)
    return OpenSSLError("cannot derive key");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // CBC padding adds 1 to 16 bytes, a whole block when the input is already a multiple of 16: 100
  // bytes become 112, and so do 96.
  std::string enc(der.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, iv) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(enc.data()), &n1,
                        reinterpret_cast<const unsigned char*>(der.data()),
                        static_cast<int>(der.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(enc.data()) + n1, &n2) == 1;
  // Wiped before the check, so a failed encryption does not leave the derived key on the stack.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return OpenSSLError("encryption failed");
  enc.resize(n1 + n2);
  // The IV travels in the header because decryption needs it twice, for the cipher and as the salt
  // of the key.
  return PEMBlock(
      type, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + Hex(iv, sizeof iv) + "\n", enc);
}

Result<std::string> EncodeRSAPrivKey(EVP_PKEY* key) {
  return EncodePlain(key, EVP_PKEY_RSA, "RSA PRIVATE KEY");
}

Result<std::string> EncodeECPrivKey(EVP_PKEY* key) {
  return EncodePlain(key, EVP_PKEY_EC, "EC PRIVATE KEY");
}

Result<std::string> EncodeEncryptRSAPrivKey(EVP_PKEY* key, common::Reporter& reporter) {
  return EncodeEncrypt(key, EVP_PKEY_RSA, "RSA PRIVATE KEY", reporter);
}

Result<std::string> EncodeEncryptECDSAPrivKey(EVP_PKEY* key, common::Reporter& reporter) {
  return EncodeEncrypt(key, EVP_PKEY_EC, "EC PRIVATE KEY", reporter);
}

Result<std::string> GetPassphrase(common::Reporter& reporter) {
  reporter.Prompt("Enter a passphrase to encrypt your private key: ");
  auto line = platform::ReadPassword();
  if (!line) return Told("Error: Failed reading the passphrase.");
  // The line feed the user typed was not echoed, so the cursor is moved off the prompt here.
  reporter.Line("");
  return std::move(*line);
}

Result<KeySet> PrepareKeySet(bool rsaCert, bool encrypt, common::Reporter& reporter) {
  auto rsaFuture = std::async(std::launch::async, GenerateRSAKey);
  // Stays empty when RSA serves for TLS too. A failed P-256 generation is kept here and reported
  // only after the RSA key has been dealt with, so an RSA failure takes precedence.
  std::optional<Result<PKeyPtr>> ec;
  if (!rsaCert) ec.emplace(GenerateECKey());
  auto rsa = rsaFuture.get();
  if (!rsa) return rsa.error();

  KeySet ks;
  auto sshPem =
      encrypt ? EncodeEncryptRSAPrivKey(rsa->get(), reporter) : EncodeRSAPrivKey(rsa->get());
  if (!sshPem) return sshPem.error();
  ks.sshPrivateKey = std::move(*sshPem);
  auto sshPub = RSAPublicKeyDER(rsa->get());
  if (!sshPub) return sshPub.error();
  ks.sshPublicKey = std::move(*sshPub);
  if (rsaCert) {
    // One key for both uses: the TLS public half is PKCS#1 here as well, and an encrypted key is
    // asked about once, both files getting the same text.
    ks.tlsPublicKey = ks.sshPublicKey;
    ks.tlsPrivateKey = ks.sshPrivateKey;
    return ks;
  }
  if (!*ec) return MakeError(ec->error().message, ErrorKind::Abort);
  EVP_PKEY* ecKey = (*ec)->get();
  auto tlsPem = encrypt ? EncodeEncryptECDSAPrivKey(ecKey, reporter) : EncodeECPrivKey(ecKey);
  if (!tlsPem) return tlsPem.error();
  ks.tlsPrivateKey = std::move(*tlsPem);
  auto tlsPub = PKIXPublicKeyDER(ecKey);
  if (!tlsPub) return tlsPub.error();
  ks.tlsPublicKey = std::move(*tlsPub);
  return ks;
}

}  // namespace vkt::enrol
