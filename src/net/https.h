#pragma once
// HTTPS requests on libcurl with the settings every exchange with the Auth Server shares: one
// 30-second limit for the whole request, no proxy whatever the environment says, HTTP/1.1 without
// ALPN, gzip asked for and decoded (at most 4 MiB of it; more is a body read error), up to 10
// redirects. A request may carry a body with any method (the Auth Server takes JSON bodies on
// GET).

#include <openssl/x509.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/openssl_ptr.h"
#include "base/result.h"
#include "base/wiped.h"

namespace vkt::net {

struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> body;                  // sent with Content-Length and no Content-Type
  std::optional<Wiped<std::string>> authorization;  // value of the Authorization header
};

// Parses the URL as curl does (a scheme it knows, a host where the scheme needs one); the error
// reads like `parse "URL": reason`. The scheme is not checked here: Client::Do lets curl speak
// https alone (its protocol options, redirects included), so any other scheme fails there as a
// request error.
Result<Request> NewRequest(std::string method, std::string url,
                           std::optional<std::string> body = std::nullopt);

struct Response {
  long status = 0;
  std::string body;
  // Set when the status and headers came but the body could not be read whole.
  std::optional<Error> bodyError;
};

// The chain a server presents, as OpenSSL holds it.
using CertChain = STACK_OF(X509);

// The server's chain exactly as sent (leaf first) and the host that was dialled. An error refuses
// the connection; its text becomes the reason in the request error.
using ChainCheck = std::function<Status(CertChain* chain, const std::string& host)>;

struct Trust {
  // When set, the TLS library's own chain and host-name verification is off and this decides.
  ChainCheck check;
  // Certificates trusted on top of the system roots (ignored when `check` is set).
  std::vector<X509Ptr> extraRoots;
};

// A connection or TLS handshake that failed before the server's chain was accepted.
struct DialFailure {
  std::string address;  // host:port
  std::string reason;
};

class Client {
 public:
  explicit Client(Trust trust) : trust_(std::move(trust)) {}

  // Sends the request and reads the whole response. The error of a request that got no response
  // reads `Get "URL": reason`. `dialFailure`, when given, is filled for a failed connect or
  // handshake.
  Result<Response> Do(const Request& request, DialFailure* dialFailure = nullptr) const;

 private:
  Trust trust_;
};

}  // namespace vkt::net
