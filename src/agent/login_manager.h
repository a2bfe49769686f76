#pragma once
// The browser login: a loopback HTTP server that sends the browser to the Auth Server's console
// login page and takes the token from its callback, then downloads the user's certificates.

#include <atomic>
#include <functional>
#include <string>

#include "common/handoff.h"
#include "common/process_end.h"
#include "net/loopback_server.h"

namespace vkt::agent {

// The download that the waiter runs with the token, with the inputs of DownloadUserCerts in its
// order: Auth Server name, work directory, token, user name, RSA switch, encrypt switch.
using CertDownload =
    std::function<void(const std::string& authServer, const std::string& workDir,
                       const std::string& token, const std::string& user, bool rsaCert,
                       bool encryptKey)>;

// What the threads of one browser login share. Everything but Authtoken and TokenTaken is set
// on the main thread before any other thread starts and only read afterwards.
struct LoginMgr {
  std::string AuthServerDomain;
  std::string BaseDirPath;
  std::string Authtoken;  // written by the first successful callback, read after the hand-over
  std::string Username;
  bool IssueRSACert = false;
  std::string RedirectURL;  // the Auth Server's console login URL with our callback
  net::LoopbackServer* Server = nullptr;
  common::Handoff<bool> LoginSuccessChan;  // no buffer: the send completes on the waiter's take
  bool EncryptKey = false;

  std::string SuccessURL;
  std::string FailureURL;
  CertDownload Download;
  // Set by the first successful callback. Later ones neither touch the token nor hand over, so
  // there is exactly one download per run.
  std::atomic<bool> TokenTaken{false};
  // How a download that ended the run ended it, for the main thread.
  HandOver Ending;

  // On the waiter thread: waits for the hand-over, downloads, then shuts the server down.
  void WaitForLoginSuccess();

  void WebBrowserLoginHandler(net::HttpResponse& w, const net::HttpRequest& r);
  void WebBrowserLoginCallbackHandler(net::HttpResponse& w, const net::HttpRequest& r);
  void WebBrowserLoginSuccessHandler(net::HttpResponse& w, const net::HttpRequest& r);
  void WebBrowserLoginFailureHandler(net::HttpResponse& w, const net::HttpRequest& r);
};

// The whole browser login with `download` run on the token: prints the local login URL, serves
// /login, /callback, /success and /failure on 127.0.0.1 at a free port, opens the browser unless
// `noRedirect`, and returns once the server has stopped after the download. Ends the run with
// exit status 1 when no free port is found or `authServer` does not form a valid URL.
void ServeBrowserLogin(const std::string& authServer, const std::string& workDir,
                       const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey,
                       CertDownload download);

}  // namespace vkt::agent
