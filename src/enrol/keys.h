#pragma once
// Fresh key pairs for a certificate download: RSA-4096 (e=65537) for SSH and P-256 for TLS, the
// public encodings sent to the Auth Server and the PEM forms of the private-key files, optionally
// encrypted with a passphrase in the traditional OpenSSL PEM form.

#include <string>
#include <string_view>

#include "base/openssl_ptr.h"
#include "base/result.h"
#include "base/wiped.h"
#include "common/reporter.h"

namespace vkt::enrol {

// RSA-4096 from two primes, e=65537, searched for on every core at once (rsa_keygen.cpp).
Result<PKeyPtr> GenerateRSAKey();

// The RSA-4096 key of the primes p and q: e = 65537, d = e^-1 mod lcm(p-1, q-1) and the CRT
// values (q^-1 mod p), checked with a sign-and-verify round.
Result<PKeyPtr> RSAKeyFromPrimes(BIGNUM* p, BIGNUM* q);

// ECDSA on P-256.
Result<PKeyPtr> GenerateECKey();

// DER of PKCS#1 RSAPublicKey.
Result<std::string> RSAPublicKeyDER(EVP_PKEY* key);

// DER of the X.509 SubjectPublicKeyInfo.
Result<std::string> PKIXPublicKeyDER(EVP_PKEY* key);

// One PEM block: BEGIN line, optional header lines and an empty line, Base64 in 64-column lines,
// END line; every line ends with a line feed.
std::string PEMBlock(std::string_view type, std::string_view headers, std::string_view der);

// The encrypted PEM block: AES-256-CBC under a key derived by EVP_BytesToKey (MD5, one round)
// from the passphrase and the first 8 bytes of the IV, with "Proc-Type" and "DEK-Info" headers.
Result<std::string> EncryptedPEMBlock(std::string_view type, std::string_view der,
                                      std::string_view passphrase);

// "RSA PRIVATE KEY" (PKCS#1) and "EC PRIVATE KEY" (SEC 1) files.
Result<std::string> EncodeRSAPrivKey(EVP_PKEY* key);
Result<std::string> EncodeECPrivKey(EVP_PKEY* key);

// As above, encrypted with a passphrase asked for on the terminal. A failure is returned as an
// error of kind Exit whose line says it in its own words.
Result<std::string> EncodeEncryptRSAPrivKey(EVP_PKEY* key, common::Reporter& reporter);
Result<std::string> EncodeEncryptECDSAPrivKey(EVP_PKEY* key, common::Reporter& reporter);

// Asks for a passphrase through `reporter`, read from the terminal without echo. When it cannot
// be read: the error line, and an error of kind Exit.
Result<std::string> GetPassphrase(common::Reporter& reporter);

// The keys of one download: public halves for the request, private halves as file texts, which
// are wiped when the set goes away.
struct KeySet {
  std::string sshPublicKey;  // PKCS#1 RSAPublicKey DER
  std::string tlsPublicKey;  // the same bytes, or SubjectPublicKeyInfo DER of the P-256 key
  Wiped<std::string> sshPrivateKey;
  Wiped<std::string> tlsPrivateKey;
};

// Makes the key set. The P-256 key is generated while the RSA generations run; prompts (when
// encrypting) come in the order RSA key, then TLS key. A failed P-256 generation is an error of
// kind Abort.
Result<KeySet> PrepareKeySet(bool rsaCert, bool encrypt, common::Reporter& reporter);

}  // namespace vkt::enrol
