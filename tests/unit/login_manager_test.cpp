// The browser login against a real loopback server: the login URL is read from the console
// output as a user would, and the routes are driven with real HTTP requests. A stand-in takes
// the place of the certificate download and records what it was given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "agent/login_manager.h"

namespace vkt::agent {
namespace {

constexpr auto kWait = std::chrono::seconds(30);  // a guard against hanging, not a measure

// What the login tells the user, collected for the test, readable while the login runs.
class ConsoleCapture : public common::Reporter {
 public:
  void Line(std::string_view text) override { Append(std::string(text) + "\n"); }
  void Prompt(std::string_view text) override { Append(std::string(text)); }
  void Notice(std::string_view text) override { ADD_FAILURE() << "unexpected notice: " << text; }
  void Banner(std::string_view text) override { ADD_FAILURE() << "unexpected banner: " << text; }

  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

  // Waits until the output matches `pattern`; the first sub-match, or "" after the guard time.
  std::string WaitFor(const std::regex& pattern) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::smatch m;
    changed_.wait_for(lock, kWait, [&] { return std::regex_search(text_, m, pattern); });
    return m.size() > 1 ? m[1].str() : "";
  }

 private:
  void Append(const std::string& piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += piece;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// One HTTP/1.1 exchange on a fresh connection, the target sent byte for byte as given (HTTP
// client libraries re-encode targets and decode Location headers, which is what is under test).
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

std::optional<RawResponse> RawRequest(int port, const std::string& method,
                                      const std::string& target, const std::string& cookie) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
        (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "Connection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return std::nullopt;
  RawResponse res;
  res.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < headEnd) {
    const size_t next = raw.find("\r\n", line);
    const std::string header = raw.substr(line, next - line);
    const size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    res.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
    line = next + 2;
  }
  res.body = raw.substr(headEnd + 4);
  return res;
}

struct DownloadCall {
  std::string token;
};

// The stand-in download: records its calls; while held, each call waits for Release. It ends
// with the outcome given to Fail, or stores the certificates.
class StandInDownload {
 public:
  CertDownload Fn() {
    return [this](const std::string& token) {
      std::unique_lock<std::mutex> lock(mutex_);
      calls_.push_back({token});
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      return outcome_;
    };
  }
  void Fail(Error e) { outcome_ = std::move(e); }
  void Hold() { held_ = true; }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void WaitForCall() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [this] { return !calls_.empty(); });
  }
  std::vector<DownloadCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DownloadCall> calls_;
  bool held_ = false;
  Status outcome_;
};

const std::string kBanner =
    "Copy and paste the following URL to a brower window to login, if a browser window doesn't "
    "open automatically in few seconds. \n";

// One browser login run on a thread of its own, with --no-redirect.
class BrowserLogin : public ::testing::Test {
 protected:
  void Start(const std::string& authServer = "auth.example:8443") {
    login_ = std::thread([this, authServer] {
      outcome_ = ServeBrowserLogin(authServer, /*noRedirect=*/true, download_.Fn(), console_);
    });
    const std::string port =
        console_.WaitFor(std::regex("\n http://127\\.0\\.0\\.1:(\\d+)/login \n\n"));
    ASSERT_FALSE(port.empty()) << console_.Text();
    port_ = std::stoi(port);
    // The browser's cookie from /login, which every request of the test then carries.
    const auto login = RawRequest(port_, "GET", "/login", "");
    ASSERT_TRUE(login);
    const std::string setCookie = login->Header("set-cookie");
    cookie_ = setCookie.substr(0, setCookie.find(';'));
    ASSERT_EQ(setCookie, cookie_ + "; Path=/; HttpOnly; SameSite=Lax");
  }

  // Waits for the login to end by itself (after a download and the shutdown).
  void Finish() {
    if (login_.joinable()) login_.join();
  }

  void TearDown() override {
    if (!login_.joinable()) return;
    // The test failed before the login ended: complete it so the thread ends, or leave it.
    download_.Release();
    if (port_ != 0 && Get("/callback?token=teardown")) {
      login_.join();
    } else {
      login_.detach();
    }
  }

  std::optional<RawResponse> Send(const std::string& method, const std::string& target) {
    return RawRequest(port_, method, target, cookie_);
  }
  std::optional<RawResponse> Get(const std::string& target) { return Send("GET", target); }

  std::string URL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Follows a redirect as a browser does.
  std::optional<RawResponse> Follow(const RawResponse& redirect) {
    const std::string location = redirect.Header("location");
    const std::string origin = URL("");
    if (location.rfind(origin, 0) != 0) return std::nullopt;
    return Get(location.substr(origin.size()));
  }

  ConsoleCapture console_;
  StandInDownload download_;
  std::thread login_;
  int port_ = 0;
  std::string cookie_;
  Status outcome_ = MakeError("the login has not returned");
};

TEST_F(BrowserLogin, LoginRedirectsToConsoleThenCallbackDownloadsAndStops) {
  Start();
  auto login = Get("/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->Header("location"),
            "https://auth.example:8443/api/consolelogin?callback=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(port_) + "%2Fcallback");

  auto callback = Get("/callback?token=tok-123");
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->status, 302);
  EXPECT_EQ(callback->Header("location"), URL("/success"));
  auto page = Follow(*callback);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  Finish();
  EXPECT_TRUE(outcome_.ok());

  const auto calls = download_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, "tok-123");
  EXPECT_EQ(console_.Text(), kBanner + "\n " + URL("/login") + " \n\nLogin succeeded.\n");
  // The server is gone once the login has returned.
  EXPECT_FALSE(Get("/success"));
}

TEST_F(BrowserLogin, RoutesAnswerEveryMethodOnExactPathsOnly) {
  Start();
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    auto res = Send(method, "/login");
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 302) << method;
    EXPECT_NE(res->Header("location").find("/api/consolelogin?callback="), std::string::npos);
  }
  for (const char* path :
       {"/login/", "/", "/Login", "/loginx", "/callback/", "/success/x", "/favicon.ico"}) {
    auto res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  struct Page {
    const char* path;
    const char* heading;
    const char* color;
  };
  for (const Page& page :
       {Page{"/success", "Login Succeeded!", "blue"}, Page{"/failure", "Login Failed!", "red"}}) {
    auto res = Send("POST", page.path);
    ASSERT_TRUE(res) << page.path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(res->body.find(std::string("<h1 style=\"color:") + page.color +
                             ";font-family:Verdana;\">" + page.heading + "</h1>"),
              std::string::npos);
    EXPECT_NE(res->body.find("<p style=\"color:black;font-family:Courier;\">Please close this "
                             "window.</p>"),
              std::string::npos);
  }
  EXPECT_TRUE(download_.Calls().empty());  // none of this was a login
}

struct CallbackCase {
  const char* name;
  std::vector<std::string> queries;  // sent in order; the last one completes the login
  std::vector<int> statuses;         // answer to each
  std::string token;                 // what the one download gets
  std::string console;               // after the login URL
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class CallbackTable : public BrowserLogin, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackTable, OneDownloadWithTheRightToken) {
  const CallbackCase& c = GetParam();
  Start();
  for (size_t i = 0; i < c.queries.size(); ++i) {
    auto res = Get("/callback" + c.queries[i]);
    ASSERT_TRUE(res) << c.queries[i];
    EXPECT_EQ(res->status, c.statuses[i]) << c.queries[i];
    if (res->status == 302) {
      const bool failed =
          c.console.find("Login failed", 0) != std::string::npos && i + 1 < c.queries.size();
      EXPECT_EQ(res->Header("location"), URL(failed ? "/failure" : "/success")) << c.queries[i];
      if (i + 1 == c.queries.size()) {
        EXPECT_TRUE(Follow(*res)) << c.queries[i];
      }
    } else {
      EXPECT_EQ(res->body, "");
    }
  }
  Finish();
  const auto calls = download_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, c.token);
  EXPECT_EQ(console_.Text(), kBanner + "\n " + URL("/login") + " \n\n" + c.console);
}

const std::string kFailed = "Login failed.  Please retry.\n";
const std::string kMissing = "Error: Failed receiving authtoken from the auth server\n";
const std::string kSucceeded = "Login succeeded.\n";

INSTANTIATE_TEST_SUITE_P(
    Queries, CallbackTable,
    ::testing::Values(
        CallbackCase{"Error", {"?error=denied", "?token=t"}, {302, 302}, "t", kFailed + kSucceeded},
        CallbackCase{"EmptyError", {"?error=", "?token=t"}, {302, 302}, "t", kFailed + kSucceeded},
        CallbackCase{"BareError", {"?error", "?token=t"}, {302, 302}, "t", kFailed + kSucceeded},
        CallbackCase{"TokenAndError",
                     {"?token=x&error=no", "?token=t"},
                     {302, 302},
                     "t",
                     kFailed + kSucceeded},
        CallbackCase{"ErrorAndToken",
                     {"?error=no&token=x", "?token=t"},
                     {302, 302},
                     "t",
                     kFailed + kSucceeded},
        CallbackCase{"NoQuery", {"", "?token=t"}, {200, 302}, "t", kMissing + kSucceeded},
        CallbackCase{
            "NoToken", {"?tokens=x&Token=y", "?token=t"}, {200, 302}, "t", kMissing + kSucceeded},
        CallbackCase{"EmptyToken", {"?token="}, {302}, "", kSucceeded},
        CallbackCase{"BareToken", {"?token"}, {302}, "", kSucceeded},
        CallbackCase{"TwoTokens", {"?token=first&token=second"}, {302}, "first", kSucceeded},
        CallbackCase{"EncodedToken", {"?token=a%2Bb+c%3D%3D"}, {302}, "a+b c==", kSucceeded},
        CallbackCase{"RawEqualsInToken", {"?token=ab=="}, {302}, "ab==", kSucceeded}),
    [](const auto& info) { return std::string(info.param.name); });

// Later successful callbacks, one after the first while its download runs (a reloaded tab) and
// one at the same time as the first, never start a second download; each is answered with the
// outcome's page once the download has returned, a failed one here.
TEST_F(BrowserLogin, LaterSuccessfulCallbacksWaitForTheOneDownload) {
  download_.Hold();
  download_.Fail(MakeError("refused"));
  Start();
  std::optional<RawResponse> first, second;
  std::thread browser([this, &first] { first = Get("/callback?token=one"); });
  download_.WaitForCall();
  std::thread reload([this, &second] { second = Get("/callback?token=two"); });
  console_.WaitFor(std::regex("(Login succeeded.\n)Login succeeded.\n"));
  EXPECT_FALSE(second);
  download_.Release();
  browser.join();
  reload.join();
  for (const auto& answer : {first, second}) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->Header("location"), URL("/failure"));
  }
  EXPECT_TRUE(Follow(*first));
  Finish();
  const auto calls = download_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, "one");
}

TEST_F(BrowserLogin, ConcurrentSuccessfulCallbacksStartOneDownload) {
  download_.Hold();
  Start();
  std::vector<int> statuses(4, 0);
  std::vector<std::thread> browsers;
  for (size_t i = 0; i < statuses.size(); ++i) {
    browsers.emplace_back([this, i, &statuses] {
      auto res = Get("/callback?token=t" + std::to_string(i));
      statuses[i] = res ? res->status : -1;
    });
  }
  download_.WaitForCall();
  download_.Release();
  for (auto& b : browsers) b.join();
  Finish();
  EXPECT_EQ(statuses, std::vector<int>(4, 302));
  const auto calls = download_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(std::regex_match(calls[0].token, std::regex("t[0-3]"))) << calls[0].token;
}

// A download that fails sends the browser to the failure page, and the login returns its error.
TEST_F(BrowserLogin, FailedDownloadShowsTheFailurePage) {
  download_.Fail(MakeError("could not download the client certificates"));
  Start();
  auto callback = Get("/callback?token=refused");
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->status, 302);
  EXPECT_EQ(callback->Header("location"), URL("/failure"));
  auto page = Follow(*callback);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Login Failed!"), std::string::npos);
  Finish();
  ASSERT_FALSE(outcome_.ok());
  EXPECT_EQ(outcome_.error().message, "could not download the client certificates");
  EXPECT_EQ(console_.Text(), kBanner + "\n " + URL("/login") + " \n\nLogin succeeded.\n");
}

class BadAuthServerName : public ::testing::TestWithParam<const char*> {};

TEST_P(BadAuthServerName, ExitsWithAnErrorLineInsteadOfServing) {
  ConsoleCapture console;
  StandInDownload download;
  Status served = ServeBrowserLogin(GetParam(), /*noRedirect=*/true, download.Fn(), console);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().kind, ErrorKind::Exit);
  EXPECT_EQ(served.error().line.rfind("Error: ", 0), 0u) << served.error().line;
  EXPECT_EQ(console.Text(), "");
  EXPECT_TRUE(download.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, BadAuthServerName,
                         ::testing::Values("auth server", "auth.example/path", "auth.example?x=1",
                                           "user@auth.example", "auth.example:https",
                                           "auth.example:99999", "[::1", "auth\nexample"));

}  // namespace
}  // namespace vkt::agent
