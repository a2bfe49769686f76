#pragma once
// Owning handles for the OpenSSL objects used outside the SSH engine, and OpenSSL error texts.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace vkt::common {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLDeleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free_all>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSSLDeleter<EVP_CIPHER_CTX_free>>;

// `what`, with the reason of OpenSSL's oldest queued error when there is one; clears the queue.
inline Error OpenSSLError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return MakeError(what);
  char buf[256] = {};
  ERR_error_string_n(e, buf, sizeof buf);
  return MakeError(what + ": " + buf);
}

}  // namespace vkt::common
