// The loopback HTTP server with real connections: exact routes for requests that name it, and a
// shutdown that a stuck connection cannot hold past its grace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "net/loopback_server.h"
#include "platform/socket.h"

namespace vkt::net {
namespace {

// A client connection on 127.0.0.1.
class Client {
 public:
  // A failed connect is only recorded, because GoogleTest's ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval guard{30, 0};  // against hanging, not a measure
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~Client() { close(fd_); }

  // A short write counts as a failure too. ASSERT leaves only this method, so the caller carries
  // on after it.
  void Send(const std::string& text) {
    ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size()));
  }

  // Everything up to the server's end of the connection.
  std::string ReadAll() {
    // A close by the server and a read error (the timeout or a reset) both end the loop, so the
    // caller gets whatever arrived before.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    return got;
  }

 private:
  int fd_;
};

std::string Get(int port, const std::string& target) {
  Client c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n");
  return c.ReadAll();
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The serving thread starts only once Listen has succeeded. An ASSERT failing before that
    // leaves serving_ not joinable, which TearDown checks before it touches server_.
    auto port = platform::FindFreeLoopbackPort();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    server_ = std::make_unique<LoopbackServer>(port_);
    // Echoes what the server parsed, so that a test can compare one string: /callback?x gives "GET
    // /callback x=".
    server_->Route("/callback", [this](HttpResponse& w, const HttpRequest& r) {
      ++calls_;
      w.contentType = "text/plain";
      w.body = r.method + " " + r.path;
      for (const auto& [k, v] : r.query) w.body += " " + k + "=" + v;
    });
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // Skipped when the test has already stopped the server and joined. Otherwise the join is
    // required, since destroying a joinable std::thread terminates the program.
    if (serving_.joinable()) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
    }
  }

  int port_ = 0;
  std::unique_ptr<LoopbackServer> server_;
  std::thread serving_;
  // Atomic because the test thread may read it before the serving thread is joined.
  std::atomic<int> calls_{0};
};

// The status line and the body of a whole response.
std::pair<std::string, std::string> StatusAndBody(const std::string& response) {
  const size_t head = response.find("\r\n\r\n");
  // Without a blank line the raw text takes the place of the status, so a failed comparison prints
  // it.
  if (head == std::string::npos) return {"(no response) " + response, ""};
  return {response.substr(0, response.find("\r\n")), response.substr(head + 4)};
}

TEST_F(LoopbackServerTest, RoutesExactPathsOnlyWithTheQueryDecoded) {
  struct Case {
    const char* target;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"/callback?token=a%2Bb&token=c+d&x", "HTTP/1.1 200 OK",
       "GET /callback token=a+b token=c d x="},
      {"/callback", "HTTP/1.1 200 OK", "GET /callback"},
      {"/callback/", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"/Callback", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"/", "HTTP/1.1 404 Not Found", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    const auto [status, body] = StatusAndBody(Get(port_, c.target));
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
  EXPECT_EQ(calls_.load(), 2);
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(5)));
  serving_.join();
}

// A head of `size` bytes, request line and blank line included, in header lines of about
// `lineSize` bytes.
std::string HeadOfSize(int port, size_t size, size_t lineSize) {
  std::string head = "GET /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (int i = 0; head.size() + 2 < size; ++i) {
    std::string line = "X-" + std::to_string(i) + ": ";
    const size_t room = size - 2 - head.size();
    // The last line absorbs all the room left, so the head ends exactly on size. With lineSize 100
    // and the 5-byte prefix "X-0: ", a room of 207 gets 200 letters: 5 + 200 + 2 = 207. At 208 an
    // ordinary line of 107 bytes goes first and leaves 101, still enough for another prefix and
    // line end.
    if (room < line.size() + 3 + lineSize * 2) {
      line.append(room - line.size() - 2, 'v');
    } else {
      line.append(lineSize, 'v');
    }
    head += line + "\r\n";
  }
  return head + "\r\n";
}

// The head's limit is exact, however the head is cut into lines.
TEST_F(LoopbackServerTest, HeadUpToTheLimitIsServedAndOneByteMoreRefused) {
  // The last value makes one header line fill the whole head.
  for (const size_t lineSize : {size_t{100}, size_t{4000}, kMaxRequestHead}) {
    for (const auto& [size, status] :
         {std::pair{kMaxRequestHead, "HTTP/1.1 200 OK"},
          std::pair{kMaxRequestHead + 1, "HTTP/1.1 431 Request Header Fields Too Large"}}) {
      const std::string head = HeadOfSize(port_, size, lineSize);
      ASSERT_EQ(head.size(), size);
      Client c(port_);
      c.Send(head);
      EXPECT_EQ(StatusAndBody(c.ReadAll()).first, status) << lineSize << " " << size;
    }
  }
}

TEST_F(LoopbackServerTest, StuckConnectionIsClosedAfterTheGraceAndGetsNoRoute) {
  Client stuck(port_);
  stuck.Send("GET /callback?token=late HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
             "\r\n");  // never finished
  // Waits up to 30 seconds (3000 times 10 ms) for the server to take up the request, as an earlier
  // Shutdown might find nothing in progress.
  for (int i = 0; i < 3000 && server_->RequestsInProgress() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->RequestsInProgress(), 1);

  const Status stopped = server_->Shutdown(std::chrono::seconds(1));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "connections still open after 1s");
  // Serve has to return even though Shutdown reported an error, or this join would hang.
  serving_.join();

  // The server has closed it without an answer.
  stuck.Send("Connection: close\r\n\r\n");
  // The last send completed a valid request for /callback, so the empty answer and the zero count
  // show that it was not routed.
  EXPECT_EQ(stuck.ReadAll(), "");
  EXPECT_EQ(calls_.load(), 0);
}

}  // namespace
}  // namespace vkt::net
