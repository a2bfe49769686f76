#include "net/https.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/web_libraries.h"

namespace vkt::net {
namespace {

constexpr long kTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;
// Answers are a few KiB; anything near this bound is not an answer, and reading it whole (or
// inflating it, for gzip) would only cost memory.
constexpr size_t kMaxBodyBytes = 4 << 20;

// The library's functions: every caller runs after Load, which NewRequest and Client::Do call.
const Curl& Lib() { return **LoadCurl(); }

Status Load() {
  auto curl = LoadCurl();
  if (!curl) return curl.error();
  static std::once_flag once;
  std::call_once(once, [] { Lib().curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

// "GET" -> "Get", as request errors name the method.
std::string MethodWord(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += i == 0 ? static_cast<char>(toupper(c)) : static_cast<char>(tolower(c));
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { Lib().curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { Lib().curl_easy_cleanup(c); }
};
// Header lists may hold a token: wiped before they are freed.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* item = l; item; item = item->next)
      OPENSSL_cleanse(item->data, std::strlen(item->data));
    Lib().curl_slist_free_all(l);
  }
};

// Whether `text` begins with `prefix` (lower-case ASCII), in either case.
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[k])) != prefix[k]) return false;
  }
  return true;
}

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (Lib().curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  Lib().curl_free(text);
  return out;
}

// host:port of a URL, the default port filled in.
std::string AddressOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(Lib().curl_url());
  if (Lib().curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  char* port = nullptr;
  std::string p = "443";
  if (Lib().curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    p = port;
    Lib().curl_free(port);
  }
  return UrlPart(u.get(), CURLUPART_HOST) + ":" + p;
}

// What one request's callbacks share with Do.
struct Exchange {
  const Trust* trust;
  std::string url;  // the URL being requested: the request's, then each redirect's
  bool redirecting = false;
  std::optional<std::string> refusal;  // the chain check's error for the last connection
  std::string body;
  bool bodyTooLarge = false;
};

// The host part of a URL ("" when it has none).
std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(Lib().curl_url());
  if (Lib().curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  return UrlPart(u.get(), CURLUPART_HOST);
}

// Follows the Location of redirect answers, so the chain check knows the host of the next
// connection.
size_t WatchHeaders(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    ex->redirecting = sp != std::string_view::npos && line.substr(sp + 1, 1) == "3";
  } else if (ex->redirecting && line.size() > 9 && StartsWithFold(line, "location:")) {
    std::string target(line.substr(9));
    while (!target.empty() && isspace(static_cast<unsigned char>(target.back()))) target.pop_back();
    while (!target.empty() && isspace(static_cast<unsigned char>(target.front())))
      target.erase(0, 1);
    std::unique_ptr<CURLU, UrlDeleter> u(Lib().curl_url());
    if (Lib().curl_url_set(u.get(), CURLUPART_URL, ex->url.c_str(), 0) == CURLUE_OK &&
        Lib().curl_url_set(u.get(), CURLUPART_URL, target.c_str(), 0) == CURLUE_OK)
      ex->url = UrlPart(u.get(), CURLUPART_URL);
  }
  return size * n;
}

// The host the client dialled: the server name it sent, or the URL's host for an address,
// which goes without one.
std::string DialledHost(SSL* ssl, const Exchange& ex) {
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) return sni;
  return HostOf(ex.url);
}

// Replaces the TLS library's chain verification for the pinned client.
int VerifyChain(X509_STORE_CTX* store, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  if (!ssl || !chain) {
    ex->refusal = "no certificate chain from the server";
    return 0;
  }
  Status st = ex->trust->check(chain, DialledHost(ssl, *ex));
  if (!st) {
    ex->refusal = st.error().message;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  ex->refusal.reset();
  return 1;
}

CURLcode SetUpTls(CURL*, void* sslCtx, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  if (ex->trust->check) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyChain, ex);
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : ex->trust->extraRoots) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // The same certificate twice is fine; anything else is not.
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return CURLE_SSL_CERTPROBLEM;
      ERR_clear_error();
    }
  }
  return CURLE_OK;
}

size_t CollectBody(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  if (size * n > kMaxBodyBytes - ex->body.size()) {
    ex->bodyTooLarge = true;
    return 0;  // ends the transfer
  }
  ex->body.append(data, size * n);
  return size * n;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Sets up the transfer. Returns the first refusal of a setting that verification, the protocols
// or the proxy rule rest on: a curl that refuses one must not send the request without it.
CURLcode SetTransferOptions(CURL* c, Exchange& ex, const Trust& trust, char* errbuf) {
  CURLcode refused = CURLE_OK;
  auto must = [&refused](CURLcode rc) {
    if (refused == CURLE_OK) refused = rc;
  };
  Lib().curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  Lib().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  Lib().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  Lib().curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  must(Lib().curl_easy_setopt(c, CURLOPT_PROXY, ""));
  must(Lib().curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  Lib().curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  Lib().curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  Lib().curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  Lib().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  Lib().curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  must(Lib().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  must(Lib().curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  Lib().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  Lib().curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  Lib().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WatchHeaders);
  Lib().curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  must(Lib().curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetUpTls));
  must(Lib().curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ex));
  if (trust.check) {
    must(Lib().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L));
    must(Lib().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L));
  } else {
    must(Lib().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    must(Lib().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
#ifdef _WIN32
    // The system's roots on Windows are its certificate store; OpenSSL has no file of them there.
    must(Lib().curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)));
#endif
  }
  return refused;
}

// The request's header lines; null when memory ran out.
std::unique_ptr<curl_slist, SlistDeleter> HeaderList(const Request& request) {
  // Empty values drop the headers curl would add on its own for a body.
  std::vector<Wiped<std::string>> lines = {std::string("Content-Type:"), std::string("Expect:"),
                                           std::string("Accept:")};
  if (request.authorization) {
    // Made in place at its full size, so that no shorter copy of the token is left behind.
    const std::string_view value = Trimmed(request.authorization->value);
    Wiped<std::string>& line = lines.emplace_back();
    line.value.reserve(15 + value.size());
    line.value.append("Authorization: ").append(value);
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const Wiped<std::string>& line : lines) {
    // A failed append returns null and leaves the list as it was, still ours to free.
    curl_slist* longer = Lib().curl_slist_append(list.get(), line.value.c_str());
    if (!longer) return nullptr;
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

}  // namespace

Result<Request> NewRequest(std::string method, std::string url, std::optional<std::string> body) {
  if (auto loaded = Load(); !loaded) return loaded.error();
  std::unique_ptr<CURLU, UrlDeleter> u(Lib().curl_url());
  CURLUcode rc = Lib().curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return MakeError("parse \"" + url + "\": " + Lib().curl_url_strerror(rc));
  return Request{std::move(method), std::move(url), std::move(body), std::nullopt};
}

Result<Response> Client::Do(const Request& request, DialFailure* dialFailure) const {
  const std::string what = MethodWord(request.method) + " \"" + request.url + "\": ";
  if (auto loaded = Load(); !loaded) return MakeError(what + loaded.error().message);
  Exchange ex{&trust_, request.url, false, std::nullopt, {}};
  std::unique_ptr<CURL, EasyDeleter> curl(Lib().curl_easy_init());
  if (!curl) return MakeError(what + "out of memory");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  if (CURLcode refused = SetTransferOptions(c, ex, trust_, errbuf); refused != CURLE_OK) {
    return MakeError(
        what + "the HTTP library refused a security setting: " + Lib().curl_easy_strerror(refused));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headerList = HeaderList(request);
  if (!headerList) return MakeError(what + "out of memory");
  Lib().curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  if (request.body) {
    Lib().curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    Lib().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size()));
  } else {
    Lib().curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  Lib().curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  CURLcode rc = Lib().curl_easy_perform(c);
  long status = 0;
  Lib().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) return Response{status, std::move(ex.body), std::nullopt};

  std::string reason = errbuf[0] ? errbuf : Lib().curl_easy_strerror(rc);
  if (ex.bodyTooLarge)
    reason = "response body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
  if (status != 0 && !ex.refusal && !ex.redirecting) {
    // The answer's head arrived; what failed is reading its body.
    return Response{status, std::move(ex.body), MakeError(reason)};
  }
  char* effective = nullptr;
  Lib().curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  std::string url = effective ? effective : request.url;
  if (ex.refusal) {
    reason = *ex.refusal;
  } else if (dialFailure) {
    curl_off_t appConnect = 0;
    Lib().curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &appConnect);
    if (appConnect == 0) *dialFailure = DialFailure{AddressOf(url), reason};
  }
  return MakeError(MethodWord(request.method) + " \"" + url + "\": " + reason);
}

}  // namespace vkt::net
