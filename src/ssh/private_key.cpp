/*
 * Turns the text of a PEM private key into a signer, or into an outcome that says a passphrase is
 * needed or why parsing failed. DecodePem splits the text into label, headers and decoded bytes,
 * and ParsePrivateKey picks a parser by the label: the OpenSSH format, PKCS#8 plain or encrypted,
 * or the older RSA and EC forms. Encrypted input is decrypted first, then decoded by the same kind
 * of code as plain input. Each path that succeeds ends in FromKey, which wraps the OpenSSL key in
 * a signer. The OpenSSH path also compares the result with the public key stored in the file.
 */
#include "private_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/wiped.h"
#include "internal/base64.h"
#include "internal/bcrypt_pbkdf.h"

namespace vkt::ssh {
namespace {

using Outcome = PrivateKeyParse::Outcome;

// The signer stays null here, so callers must look at the outcome before they use it.
PrivateKeyParse Fail(std::string error) { return {Outcome::Failed, nullptr, std::move(error)}; }
// Kept apart from Failed so that a caller can tell a missing passphrase from a bad key.
PrivateKeyParse NeedsPassphrase() {
  return {Outcome::NeedsPassphrase, nullptr, "ssh: this private key is passphrase protected"};
}
PrivateKeyParse WrongPassphrase() { return Fail("ssh: decryption password incorrect"); }

// Takes a null key as a failure, so decoders can hand over their result unchecked.
// NewSignerFromKey may still refuse a key that decoded well, and its message is passed on.
PrivateKeyParse FromKey(PKeyPtr key) {
  if (!key) return Fail("ssh: invalid private key");
  auto signer = NewSignerFromKey(std::move(key));
  if (!signer) return Fail(signer.error().message);
  return {Outcome::Parsed, std::move(*signer), {}};
}

// ---- PEM armour ---------------------------------------------------------------------------

struct PemBlock {
  std::string label;
  std::vector<std::pair<std::string, std::string>> headers;
  Wiped<Bytes> der;

  // Matches the exact name and returns the first of any duplicates, or null. The pointer goes into
  // headers, so it holds only while the block lives and its headers do not change.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

// Returns a view into the same text, so nothing is copied. The casts matter because std::isspace
// is undefined for negative char values.
std::string_view TrimText(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Finds the first BEGIN line, takes the text up to the END line with the same label, and fills the
// block with headers and decoded bytes. On false the block may be partly filled.
bool DecodePem(std::string_view text, PemBlock& block) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  // Text before the BEGIN marker is skipped.
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return false;
  text.remove_prefix(begin + kBegin.size());
  size_t labelEnd = text.find(kDashes);
  size_t lineEnd = text.find('\n');
  // The closing dashes must be on the BEGIN line. They contain no newline, so lineEnd is then at
  // least labelEnd + 5 and the subtraction below cannot wrap.
  if (labelEnd == std::string_view::npos || lineEnd < labelEnd) return false;
  block.label = std::string(text.substr(0, labelEnd));
  if (!TrimText(text.substr(labelEnd + kDashes.size(), lineEnd - labelEnd - kDashes.size()))
           .empty())
    return false;
  text.remove_prefix(lineEnd + 1);
  // The END line must repeat the label exactly.
  std::string end = "-----END " + block.label + "-----";
  size_t endPos = text.find(end);
  if (endPos == std::string_view::npos) return false;
  std::string_view body = text.substr(0, endPos);

  // Headers ("Name: value") come first, up to the first line without a colon.
  bool inHeaders = true;
  std::string base64;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = TrimText(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    size_t colon = line.find(':');
    // Base64 has no colon, so a colon marks a header. The blank line after the headers ends them
    // and adds nothing to the Base64.
    if (inHeaders && colon != std::string_view::npos) {
      block.headers.emplace_back(std::string(TrimText(line.substr(0, colon))),
                                 std::string(TrimText(line.substr(colon + 1))));
      continue;
    }
    inHeaders = false;
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
  }
  auto der = DecodeBase64(base64);
  OPENSSL_cleanse(base64.data(), base64.size());
  if (!der) return false;
  block.der.value = std::move(*der);
  return true;
}

// Two digits make one byte, in either case: "1F" gives 1 << 4 | 15 = 31. An odd length or any
// other character gives nullopt, and empty input gives empty bytes, so callers check the length.
std::optional<Bytes> DecodeHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Runs `cipher` over `in` with key and IV; padding checks on for CBC. False on any failure.
bool Crypt(const EVP_CIPHER* cipher, bool padding, ByteView key, ByteView iv, ByteView in,
           Wiped<Bytes>& out) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Decryption can write up to a block more than its input; the ciphers used here have blocks of
  // at most 16 bytes. On failure this oversized buffer stays in out and must not be read as
  // plaintext.
  out.value.assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.value.data(), &n1, in.data(), static_cast<int>(in.size())) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.value.data() + n1, &n2) != 1)
    return false;
  // With padding on, the last block is held back for the final call, which strips the padding: 48
  // bytes in with 5 of padding give n1 = 32 and n2 = 11, so 43 remain.
  out.value.resize(static_cast<size_t>(n1 + n2));
  return true;
}

// RFC 1421 "Proc-Type: 4,ENCRYPTED" with "DEK-Info: CIPHER,IV": the key is EVP_BytesToKey over
// MD5 of the passphrase with the first 8 IV bytes as salt.
PrivateKeyParse DecryptLegacyPem(PemBlock& block, const std::string& passphrase) {
  const std::string* dek = block.Header("DEK-Info");
  if (!dek) return Fail("ssh: encrypted PEM block without DEK-Info");
  size_t comma = dek->find(',');
  if (comma == std::string::npos) return Fail("ssh: malformed DEK-Info header");
  std::string name = dek->substr(0, comma);
  const EVP_CIPHER* cipher = name == "DES-EDE3-CBC"  ? EVP_des_ede3_cbc()
                             : name == "AES-128-CBC" ? EVP_aes_128_cbc()
                             : name == "AES-192-CBC" ? EVP_aes_192_cbc()
                             : name == "AES-256-CBC" ? EVP_aes_256_cbc()
                                                     : nullptr;
  if (!cipher) return Fail("ssh: unsupported PEM cipher " + name);
  // The IV length must fit the cipher: 16 hex digits for DES-EDE3, 32 for AES. That also
  // guarantees the 8 salt bytes that EVP_BytesToKey reads from it.
  auto iv = DecodeHex(TrimText(std::string_view(*dek).substr(comma + 1)));
  if (!iv || iv->size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)))
    return Fail("ssh: malformed DEK-Info header");
  Wiped<Bytes> key{Bytes(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)))};
  // One round, and a null IV output, since the IV comes from the header and only the key is
  // derived.
  if (EVP_BytesToKey(cipher, EVP_md5(), iv->data(),
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key.value.data(), nullptr) <= 0)
    return Fail("ssh: key derivation failed");
  Wiped<Bytes> plain;
  if (block.der.value.size() % static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)) != 0 ||
      !Crypt(cipher, true, key.value, *iv, block.der.value, plain))
    return WrongPassphrase();
  // The plaintext replaces the ciphertext in the block, which is where the caller decodes it from.
  block.der.value.swap(plain.value);
  // Parsed means only that decryption worked here; the signer is null, so the caller must go on to
  // decode the key.
  return {Outcome::Parsed, nullptr, {}};
}

// A DER key of `type` (EVP_PKEY_RSA for PKCS#1, EVP_PKEY_EC for SEC 1) filling all of `der`.
PKeyPtr DecodeTypeSpecific(int type, const Bytes& der) {
  // d2i_PrivateKey moves p past the bytes it consumed, which is how trailing data is noticed.
  const unsigned char* p = der.data();
  PKeyPtr key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
  if (key && p != der.data() + der.size()) return nullptr;
  return key;
}

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSSLDeleter<PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OpenSSLDeleter<X509_SIG_free>>;

// Null in gives null out. The new key is separate from info, which the caller still owns.
PKeyPtr FromPkcs8(const PKCS8_PRIV_KEY_INFO* info) {
  return info ? PKeyPtr(EVP_PKCS82PKEY(info)) : nullptr;
}

// The key's algorithm is named inside the structure, so no type is passed in, unlike
// DecodeTypeSpecific. Bytes left over after it are an error.
PrivateKeyParse ParsePkcs8(const Bytes& der) {
  const unsigned char* p = der.data();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) return Fail("ssh: malformed PKCS#8 key");
  return FromKey(FromPkcs8(info.get()));
}

PrivateKeyParse ParseEncryptedPkcs8(const Bytes& der, const std::string& passphrase) {
  const unsigned char* p = der.data();
  // X509_SIG is an algorithm identifier followed by an octet string, the same shape as an
  // encrypted PKCS#8 key.
  X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != der.data() + der.size()) return Fail("ssh: malformed encrypted PKCS#8 key");
  // The cipher and key derivation come from the identifier in the file. Any failure to decrypt is
  // reported as a wrong passphrase.
  P8Ptr info(PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())));
  if (!info) return WrongPassphrase();
  return FromKey(FromPkcs8(info.get()));
}

// ---- OpenSSH private-key format ----------------------------------------------------------

constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};
// 2049 bytes: a 16384-bit number takes 2048, plus one. Checking this first bounds the arithmetic
// and keeps the size within the int that Bn casts to.
constexpr size_t kMaxMpintBytes = 16384 / 8 + 1;

// Lengths are in bytes. A tagLen of zero sends the data to Crypt, any other to DecryptGcm.
struct OpensshCipher {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();
  size_t keyLen, ivLen, tagLen, blockSize;
};

// keyLen + ivLen is how much bcrypt must derive, for example 32 + 16 = 48 for aes256-ctr and 32 +
// 12 = 44 for aes256-gcm.
const OpensshCipher kOpensshCiphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 0, 16},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 0, 16},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 0, 16},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 0, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 0, 16},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 0, 16},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
};

// Decrypts and authenticates. The plaintext counts only if this returns true, because the tag is
// checked in the final call.
bool DecryptGcm(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView in, ByteView tag,
                Wiped<Bytes>& out) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  out.value.assign(in.size() + 16, 0);
  int n1 = 0, n2 = 0;
  // The order matters: the cipher is chosen first, then the IV length, then key and IV are loaded,
  // and the expected tag is set before the final call that compares it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.value.data(), &n1, in.data(), static_cast<int>(in.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<uint8_t*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.value.data() + n1, &n2) != 1)
    return false;
  out.value.resize(static_cast<size_t>(n1 + n2));
  return true;
}

// Builds a key pair of the named type from the pushed parameters. The builder keeps references to
// pushed numbers until OSSL_PARAM_BLD_to_param runs here, so callers must keep them alive through
// this call.
PKeyPtr KeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return PKeyPtr(raw);
}

// Reads an unsigned big-endian number; callers limit its size first. Null means that the
// allocation failed.
SecretBignumPtr Bn(ByteView magnitude) {
  return SecretBignumPtr(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

PKeyPtr OpensshEd25519(Reader& r) {
  auto pk = r.String();
  auto sk = r.String();
  // The secret key is the 32-byte seed followed by the public key.
  if (!pk || !sk || pk->size() != 32 || sk->size() != 64 ||
      !std::equal(pk->begin(), pk->end(), sk->begin() + 32))
    return nullptr;
  // Only the seed goes in and OpenSSL derives the public key from it, so the later comparison with
  // the file's public key is a real check.
  return PKeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk->data(), 32));
}

// Receives each type that is not Ed25519 or RSA; an unknown one has no group name and ends as
// null. The curve field is read to reach the point, while the group comes from the type.
PKeyPtr OpensshEcdsa(const std::string& type, Reader& r) {
  const char* group = EcdsaGroupName(type);
  auto curve = r.String();
  auto point = r.String();
  auto d = r.Mpint();
  if (!group || !curve || !point || !d || d->size() > kMaxMpintBytes) return nullptr;
  SecretBignumPtr priv = Bn(*d);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                        point->size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()))
    return nullptr;
  return KeyFromParams("EC", bld.get());
}

// Reads the numbers in file order and rebuilds the two CRT exponents, which the format leaves out.
// With p = 11, q = 17 and d = 107 they are 107 mod 10 = 7 and 107 mod 16 = 11.
PKeyPtr OpensshRsa(Reader& r) {
  std::optional<ByteView> parts[6];  // n, e, d, iqmp, p, q
  for (auto& part : parts) {
    part = r.Mpint();
    if (!part || part->size() > kMaxMpintBytes) return nullptr;
  }
  SecretBignumPtr n = Bn(*parts[0]), e = Bn(*parts[1]), d = Bn(*parts[2]), iqmp = Bn(*parts[3]),
                  p = Bn(*parts[4]), q = Bn(*parts[5]);
  SecretBignumPtr dmp1(BN_new()), dmq1(BN_new()), pq(BN_new()), p1(BN_new()), q1(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  // Evaluation stops at the first failure, so the null tests must precede the arithmetic. n must
  // equal p * q, and a factor of 0 or 1 is refused, as 1 would make the modulus p - 1 or q - 1
  // zero.
  if (!n || !e || !d || !iqmp || !p || !q || !dmp1 || !dmq1 || !pq || !p1 || !q1 || !ctx ||
      BN_is_zero(p.get()) || BN_is_zero(q.get()) ||
      !BN_mul(pq.get(), p.get(), q.get(), ctx.get()) || BN_cmp(pq.get(), n.get()) != 0 ||
      !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      BN_is_zero(p1.get()) || BN_is_zero(q1.get()) ||
      !BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) ||
      !BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()))
    return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
    return nullptr;
  return KeyFromParams("RSA", bld.get());
}

// Reads the outer fields, decrypts the sealed part if needed, reads the key from it, then checks
// padding and public key. Structural errors in the outer fields are reported before a passphrase
// is asked for.
PrivateKeyParse ParseOpenssh(const Bytes& data, const std::optional<std::string>& passphrase) {
  if (data.size() < kOpensshMagic.size() ||
      !std::equal(kOpensshMagic.begin(), kOpensshMagic.end(), data.begin()))
    return Fail("ssh: invalid openssh private key format");
  Reader r(ByteView(data).subspan(kOpensshMagic.size()));
  auto cipherName = r.Text();
  auto kdfName = r.Text();
  auto kdfOptions = r.String();
  auto count = r.U32();
  auto publicBlob = r.String();
  auto sealed = r.String();
  // Only the last read is tested, so the dereferences that follow rely on a failed read making the
  // later ones fail too.
  if (!sealed) return Fail("ssh: malformed openssh private key");
  if (*count != 1) return Fail("ssh: multi-key files are not supported");

  Wiped<Bytes> plain;
  // Without a cipher the sealed part is padded to 8 bytes; an encrypted one uses the cipher's
  // block size.
  size_t blockSize = 8;
  if (*cipherName == "none") {
    if (*kdfName != "none" || !r.empty()) return Fail("ssh: malformed openssh private key");
    plain.value.assign(sealed->begin(), sealed->end());
  } else {
    const OpensshCipher* cipher = nullptr;
    for (const OpensshCipher& c : kOpensshCiphers)
      if (c.name == *cipherName) cipher = &c;
    if (!cipher) return Fail("ssh: unknown cipher " + *cipherName);
    if (*kdfName != "bcrypt") return Fail("ssh: unknown KDF " + *kdfName);
    Reader options(*kdfOptions);
    auto salt = options.String();
    auto rounds = options.U32();
    if (!rounds || !options.empty()) return Fail("ssh: malformed bcrypt options");
    // The GCM tag follows the sealed string instead of being inside it. For the other ciphers this
    // reads zero bytes, and nothing may follow in either case.
    auto tag = r.Raw(cipher->tagLen);
    if (!tag || !r.empty() || sealed->size() % cipher->blockSize != 0)
      return Fail("ssh: malformed openssh private key");
    if (!passphrase) return NeedsPassphrase();
    Wiped<Bytes> derived{Bytes(cipher->keyLen + cipher->ivLen)};
    if (!BcryptPbkdf(*passphrase, *salt, *rounds, derived.value)) return WrongPassphrase();
    // The derived bytes are the key followed by the IV; both views point into derived, which must
    // outlive the decryption.
    ByteView key = ByteView(derived.value).first(cipher->keyLen);
    ByteView iv = ByteView(derived.value).subspan(cipher->keyLen);
    // Crypt runs with padding off because this format has its own padding, checked further down.
    bool ok = cipher->tagLen ? DecryptGcm(cipher->cipher(), key, iv, *sealed, *tag, plain)
                             : Crypt(cipher->cipher(), false, key, iv, *sealed, plain);
    if (!ok) return WrongPassphrase();
    blockSize = cipher->blockSize;
  }

  Reader keys(plain.value);
  // The same random number is stored twice. CTR and unpadded CBC cannot notice a wrong key
  // themselves, so a mismatch here is what reveals it.
  auto check1 = keys.U32();
  auto check2 = keys.U32();
  if (!check2 || *check1 != *check2) return WrongPassphrase();
  auto type = keys.Text();
  if (!type) return Fail("ssh: malformed openssh private key");
  // Each decoder consumes exactly its own fields, leaving the reader at the comment.
  PKeyPtr key = *type == "ssh-ed25519" ? OpensshEd25519(keys)
                : *type == "ssh-rsa"   ? OpensshRsa(keys)
                                       : OpensshEcdsa(*type, keys);
  // The comment's text is not kept, but it must be read to reach the padding.
  auto comment = keys.String();
  if (!key || !comment) return Fail("ssh: invalid " + *type + " private key");
  // Padding 1, 2, 3, ... up to the cipher's block size.
  ByteView pad = keys.rest();
  // Padding is always shorter than a block: at most 7 bytes without a cipher and 15 with one.
  // Three bytes left over must be 1, 2, 3.
  if (pad.size() >= blockSize) return Fail("ssh: malformed openssh private key padding");
  for (size_t i = 0; i < pad.size(); ++i)
    if (pad[i] != i + 1) return Fail("ssh: malformed openssh private key padding");

  PrivateKeyParse parsed = FromKey(std::move(key));
  if (parsed.outcome != Outcome::Parsed) return parsed;
  // The public blob lies outside the sealed part, so it is compared with the public key of the
  // signer just built.
  auto stated = ParsePublicKey(*publicBlob);
  if (!stated || !KeysEqual(**stated, parsed.signer->Public()))
    return Fail("ssh: public key does not match the private key");
  return parsed;
}

}  // namespace

// A passphrase given for an unencrypted key is ignored. An empty optional means none was supplied,
// which differs from an empty string.
PrivateKeyParse ParsePrivateKey(std::string_view text,
                                const std::optional<std::string>& passphrase) {
  PemBlock block;
  if (!DecodePem(text, block)) return Fail("ssh: no key found");
  const std::string& label = block.label;
  // The passphrase goes along unopened, since only the parsed contents show whether this format is
  // encrypted.
  if (label == "OPENSSH PRIVATE KEY") return ParseOpenssh(block.der.value, passphrase);
  if (label == "ENCRYPTED PRIVATE KEY") {
    if (!passphrase) return NeedsPassphrase();
    return ParseEncryptedPkcs8(block.der.value, *passphrase);
  }
  if (label == "PRIVATE KEY") return ParsePkcs8(block.der.value);
  // These two labels carry no algorithm inside a wrapper, so the label decides the type.
  // EVP_PKEY_NONE stands for any other label.
  int type = label == "RSA PRIVATE KEY"  ? EVP_PKEY_RSA
             : label == "EC PRIVATE KEY" ? EVP_PKEY_EC
                                         : EVP_PKEY_NONE;
  if (type == EVP_PKEY_NONE) return Fail("ssh: unsupported key type \"" + label + "\"");
  const std::string* procType = block.Header("Proc-Type");
  if (procType && procType->find("ENCRYPTED") != std::string::npos) {
    if (!passphrase) return NeedsPassphrase();
    PrivateKeyParse decrypted = DecryptLegacyPem(block, *passphrase);
    // Only failures are returned from here, because a successful result has no signer yet.
    if (decrypted.outcome != Outcome::Parsed) return decrypted;
    PKeyPtr key = DecodeTypeSpecific(type, block.der.value);
    // Wrong passphrases usually fail the padding check; the rest give garbage DER.
    if (!key) return WrongPassphrase();
    return FromKey(std::move(key));
  }
  PKeyPtr key = DecodeTypeSpecific(type, block.der.value);
  // No passphrase was involved on this path, so bytes that do not decode are reported as
  // malformed.
  if (!key) return Fail("ssh: malformed " + label);
  return FromKey(std::move(key));
}

}  // namespace vkt::ssh
