#pragma once
// The browser login: a loopback HTTP server that sends the browser to the Auth Server's console
// login page and takes the token from its callback, then downloads the user's certificates.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "common/handoff.h"
#include "common/reporter.h"
#include "net/loopback_server.h"

namespace vkt::agent {

// The download that the waiter runs with the token the browser delivered.
using CertDownload = std::function<Status(const std::string& token)>;

// What the threads of one browser login share. Everything but Authtoken, TokenTaken, Outcome and
// the download's outcome for the browser is set on the main thread before any other thread
// starts and only read afterwards.
struct LoginMgr {
  std::string Authtoken;    // written by the first successful callback, read after the hand-over
  std::string RedirectURL;  // the Auth Server's console login URL with our callback
  // The cookie that /login gives the browser and that a callback must bring back, so that
  // requests of other web pages (images, scripts) cannot deliver a token. Its name carries the
  // port: cookies are kept per host, not per port, and two logins may run at once.
  std::string CookieName;
  std::string CookieValue;
  net::LoopbackServer* Server = nullptr;
  common::Handoff<bool> LoginSuccessChan;  // no buffer: the send completes on the waiter's take

  std::string SuccessURL;
  std::string FailureURL;
  CertDownload Download;
  common::Reporter* Reporter = nullptr;  // the lines of the callback handler
  // Set by the first successful callback. Later ones neither touch the token nor hand over, so
  // there is exactly one download per run.
  std::atomic<bool> TokenTaken{false};
  // The download's outcome, written by the waiter before the server is shut down and read on the
  // main thread once serving has ended.
  Status Outcome = MakeError("the login server stopped before a login arrived");

  // On the waiter thread: waits for the hand-over, downloads, tells the callbacks how it went,
  // gives the browser time to fetch its page, then shuts the server down.
  void WaitForLoginSuccess();
  // Releases callbacks still waiting for the download once serving has ended without one.
  void EndWaiting();

  void WebBrowserLoginHandler(net::HttpResponse& w, const net::HttpRequest& r);
  void WebBrowserLoginCallbackHandler(net::HttpResponse& w, const net::HttpRequest& r);
  void WebBrowserLoginSuccessHandler(net::HttpResponse& w, const net::HttpRequest& r);
  void WebBrowserLoginFailureHandler(net::HttpResponse& w, const net::HttpRequest& r);

 private:
  bool HasLoginCookie(const net::HttpRequest& r) const;
  // Every callback with a token waits for the download's outcome: whether it stored the
  // certificates (false too when serving ended without one). The browser is sent to the success
  // or the failure page only then, however many callbacks it sends (a reloaded tab).
  bool WaitDownload();
  void SetDownload(bool stored);
  // The success or failure page served after the download's outcome was known.
  void NotePageServed();
  void WaitPageServed(std::chrono::seconds limit);
  std::mutex pageMu_;
  std::condition_variable pageServed_;
  std::optional<bool> downloadStored_;
  bool pageServedAfterOutcome_ = false;
};

// The whole browser login with `download` run on the token: prints the local login URL, serves
// /login, /callback, /success and /failure on 127.0.0.1 at a free port, opens the browser unless
// `noRedirect`, and returns the download's outcome once the server has stopped after it. Fails
// when no free port is found, the server cannot listen or `authServer` does not form a valid URL
// (kind Exit, with its line).
Status ServeBrowserLogin(const std::string& authServer, bool noRedirect, CertDownload download,
                         common::Reporter& reporter);

}  // namespace vkt::agent
