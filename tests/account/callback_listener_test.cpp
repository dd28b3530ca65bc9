#include "account/callback_listener.hpp"
#include "support/read_deadline.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

using namespace cvg::account;

namespace {

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and reads the answer up to the server's close.
std::string send_and_read(int fd, const std::string& request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  {
    const cvg::testing::ReadDeadline deadline(fd, 30.0);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string get(unsigned short port, const std::string& target) {
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  return send_and_read(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

}  // namespace

TEST(CallbackListener, QueryParameters) {
  auto p = parse_callback_query("code=a%2Fb+c&state=s1&empty=&state=s2&flag&error_description=x+y");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"code", "a/b c"}));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"state", "s2"}));  // last value wins, first position
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"error_description", "x y"}));
}

TEST(CallbackListener, CallbackGetsThePageAndYieldsItsParameters) {
  CallbackListener listener(0);
  listener.start();
  // A preconnected socket that never sends must not hold up the real request.
  int idle = connect_to(listener.port());
  std::string reply;
  std::thread browser([&] { reply = get(listener.port(), "/callback?code=abc&state=xyz"); });
  auto params = listener.wait(20);
  browser.join();
  ::close(idle);
  EXPECT_EQ(params, (CallbackParams{{"code", "abc"}, {"state", "xyz"}}));
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), kCallbackPage);
  // The one request is used up: nothing listens any more.
  EXPECT_LT(connect_to(listener.port()), 0);
}

TEST(CallbackListener, OtherRequestsGet404AndEndTheWait) {
  for (const std::string request : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "POST /callback?code=1 HTTP/1.1\r\n\r\n"}) {
    CallbackListener listener(0);
    listener.start();
    std::string reply;
    std::thread browser([&] { reply = send_and_read(connect_to(listener.port()), request); });
    auto params = listener.wait(20);
    browser.join();
    EXPECT_TRUE(params.empty()) << request;
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 404") << request;
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
  }
}

TEST(CallbackListener, TimesOutAndPortInUseFails) {
  CallbackListener listener(0);
  EXPECT_THROW(CallbackListener second(listener.port()), std::system_error);
  listener.start();
  EXPECT_TRUE(listener.wait(0.2).empty());
  EXPECT_LT(connect_to(listener.port()), 0);
}
