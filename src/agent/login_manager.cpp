#include "agent/login_manager.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agent/open_browser.h"
#include "agent/user_login.h"
#include "base/wiped.h"
#include "common/log.h"
#include "net/url.h"
#include "platform/socket.h"

namespace vkt::agent {

using common::Level;

namespace {

constexpr char kHtmlType[] = "text/html; charset=utf-8";

constexpr char kSuccessPage[] =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<body>\n"
    "<h1 style=\"color:blue;font-family:Verdana;\">Login Succeeded!</h1>\n"
    "<p style=\"color:black;font-family:Courier;\">Please close this window.</p>\n"
    "</body>\n"
    "</html>\n";

constexpr char kFailurePage[] =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<body>\n"
    "<h1 style=\"color:red;font-family:Verdana;\">Login Failed!</h1>\n"
    "<p style=\"color:black;font-family:Courier;\">Please close this window.</p>\n"
    "</body>\n"
    "</html>\n";

// Open connections get this long to finish once the download is done.
constexpr std::chrono::seconds kShutdownGrace{5};

std::string LoopbackURL(int port, const char* path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::string hex(2 * bytes + 1, '\0');
  size_t written = 0;
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1 ||
      OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &written, raw.data(), raw.size(), '\0') != 1) {
    return MakeError("no random value for the login's cookie");
  }
  hex.resize(2 * bytes);
  return hex;
}

Result<std::string> ConsoleLoginURL(const std::string& authServer, const std::string& callbackURL) {
  Status valid = net::CheckHostPort(authServer);
  if (!valid) return valid.error();
  return "https://" + authServer + "/api/consolelogin?callback=" + net::FormEncode(callbackURL);
}

}  // namespace

void LoginMgr::WebBrowserLoginHandler(net::HttpResponse& w, const net::HttpRequest&) {
  w.headers.emplace_back("Set-Cookie",
                         CookieName + "=" + CookieValue + "; Path=/; HttpOnly; SameSite=Lax");
  w.Redirect(RedirectURL);
}

bool LoginMgr::HasLoginCookie(const net::HttpRequest& r) const {
  for (const std::string& value : net::QueryValues(r.cookies, CookieName)) {
    if (value.size() == CookieValue.size() &&
        CRYPTO_memcmp(value.data(), CookieValue.data(), value.size()) == 0) {
      return true;
    }
  }
  return false;
}

void LoginMgr::WebBrowserLoginCallbackHandler(net::HttpResponse& w, const net::HttpRequest& r) {
  if (!HasLoginCookie(r)) {
    common::LogLine(Level::Error, "Login callback without the cookie of this login: refused.");
    w.Redirect(FailureURL);
    return;
  }
  // A failure report wins over a token sent along with it.
  const std::vector<std::string> errors = net::QueryValues(r.query, "error");
  if (!errors.empty()) {
    common::LogLine(Level::Error, "Login failed: ", errors.front());
    w.Redirect(FailureURL);
    Reporter->Line("Login failed.  Please retry.");
    return;
  }
  const std::vector<std::string> tokens = net::QueryValues(r.query, "token");
  if (tokens.empty()) {
    Reporter->Line("Error: Failed receiving authtoken from the auth server");
    common::LogLine(Level::Error, "Missing authtoken in the success response from proxy.");
    return;
  }
  Reporter->Line("Login succeeded.");
  common::LogLine(Level::Debug, "Received authtoken from the auth server.");
  if (!TokenTaken.exchange(true)) {
    Authtoken = tokens.front();
    (void)LoginSuccessChan.Send(true);
  } else {
    common::LogLine(Level::Debug,
                    "Login already succeeded; the token of this callback is not used.");
  }
  // The browser hears how the login went once the download has stored the certificates, or
  // failed to.
  if (!WaitDownload()) {
    common::LogLine(Level::Debug, "Redirecting browser to show the failure page: ", FailureURL);
    w.Redirect(FailureURL);
    return;
  }
  common::LogLine(Level::Debug, "Redirecting browser to show the success page: ", SuccessURL);
  w.Redirect(SuccessURL);
}

bool LoginMgr::WaitDownload() {
  std::unique_lock lock(pageMu_);
  pageServed_.wait(lock, [this] { return downloadStored_.has_value(); });
  return *downloadStored_;
}

void LoginMgr::SetDownload(bool stored) {
  std::lock_guard lock(pageMu_);
  if (!downloadStored_) downloadStored_ = stored;
  pageServed_.notify_all();
}

void LoginMgr::EndWaiting() { SetDownload(false); }

void LoginMgr::WebBrowserLoginSuccessHandler(net::HttpResponse& w, const net::HttpRequest&) {
  w.contentType = kHtmlType;
  w.body = kSuccessPage;
  NotePageServed();
}

void LoginMgr::WebBrowserLoginFailureHandler(net::HttpResponse& w, const net::HttpRequest&) {
  w.contentType = kHtmlType;
  w.body = kFailurePage;
  NotePageServed();
}

void LoginMgr::NotePageServed() {
  std::lock_guard lock(pageMu_);
  if (!downloadStored_) return;
  pageServedAfterOutcome_ = true;
  pageServed_.notify_all();
}

void LoginMgr::WaitPageServed(std::chrono::seconds limit) {
  std::unique_lock lock(pageMu_);
  pageServed_.wait_for(lock, limit, [this] { return pageServedAfterOutcome_; });
}

void LoginMgr::WaitForLoginSuccess() {
  if (!LoginSuccessChan.Receive()) return;  // the server stopped without a login
  Outcome = Download(Authtoken);
  Wipe(Authtoken);
  // The callbacks are waiting for this; the browser then fetches its page, which it may take the
  // shutdown's grace for, as the server takes no new request once it shuts down.
  SetDownload(Outcome.ok());
  WaitPageServed(kShutdownGrace);
  // A connection still busy after the grace is closed: the serve call returns all the same.
  Status stopped = Server->Shutdown(kShutdownGrace);
  if (!stopped)
    common::LogLine(Level::Debug, "Error shutting down login http server: ", stopped.error());
}

Status ServeBrowserLogin(const std::string& authServer, bool noRedirect, CertDownload download,
                         common::Reporter& reporter) {
  LoginMgr mgr;
  mgr.Download = std::move(download);
  mgr.Reporter = &reporter;

  Result<int> port = platform::FindFreeLoopbackPort();
  if (!port) {
    common::LogLine(Level::Error, "Error finding a free port: ", port.error());
    return Wrap("could not find a free port for the login server: ", port.error());
  }

  Result<std::string> redirect = ConsoleLoginURL(authServer, LoopbackURL(*port, "/callback"));
  if (!redirect) return Told("Error: " + redirect.error().message);
  mgr.RedirectURL = *redirect;
  mgr.CookieName = "vkt_login_" + std::to_string(*port);
  Result<std::string> cookie = RandomHex(32);
  if (!cookie) return cookie.error();
  mgr.CookieValue = *cookie;
  const std::string loginURL = LoopbackURL(*port, "/login");

  // Listening starts before the URL is printed and the browser is started, so that their
  // first request never finds the port closed.
  net::LoopbackServer server(*port);
  server.Route("/login", [&mgr](auto& w, const auto& r) { mgr.WebBrowserLoginHandler(w, r); });
  server.Route("/callback",
               [&mgr](auto& w, const auto& r) { mgr.WebBrowserLoginCallbackHandler(w, r); });
  server.Route("/success",
               [&mgr](auto& w, const auto& r) { mgr.WebBrowserLoginSuccessHandler(w, r); });
  server.Route("/failure",
               [&mgr](auto& w, const auto& r) { mgr.WebBrowserLoginFailureHandler(w, r); });
  mgr.SuccessURL = LoopbackURL(*port, "/success");
  mgr.FailureURL = LoopbackURL(*port, "/failure");
  mgr.Server = &server;
  Status listening = server.Listen();
  if (!listening) {
    // The port was taken since it was found: nothing can reach us.
    common::LogLine(Level::Debug, listening.error());
    common::LogLine(Level::Debug, "Login HTTP server shutdown.");
    return Wrap("could not start the login server on " + loginURL + ": ", listening.error());
  }

  reporter.Prompt(
      "Copy and paste the following URL to a brower window to login, if a browser window "
      "doesn't open automatically in few seconds. \n");
  reporter.Prompt("\n " + loginURL + " \n\n");

  if (!noRedirect) {
    // The opener may wait on the browser for long; its failure is logged by OpenWebBrowser and
    // the printed URL is the way on, so nobody waits for it.
    std::thread([loginURL] { (void)OpenWebBrowser(loginURL); }).detach();
  }
  std::thread waiter([&mgr] { mgr.WaitForLoginSuccess(); });

  server.Serve();
  // Should serving end otherwise than by the waiter's shutdown, it has nothing left to wait for.
  mgr.LoginSuccessChan.Close();
  mgr.EndWaiting();
  waiter.join();
  common::LogLine(Level::Debug, "Login HTTP server shutdown.");
  return mgr.Outcome;
}

Status NewLoginManager(const std::string& authServer, const LoginOptions& options,
                       const common::Context& ctx) {
  auto download = [&](const std::string& token) {
    return DownloadUserCerts(authServer, token, options, ctx);
  };
  return ServeBrowserLogin(authServer, options.noRedirect, download, ctx.reporter);
}

}  // namespace vkt::agent
