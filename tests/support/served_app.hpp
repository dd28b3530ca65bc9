// Runs an HTTP application on a loopback server in a background event-loop thread.
#pragma once

#include "net/application.hpp"
#include "net/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace cvg::testing {

class ServedApp {
 public:
  // `on_loop_thread` runs first on the loop's thread (a gateway's test marks
  // it as the server marks its own).
  explicit ServedApp(net::Application& app, net::ServerOptions opts = {}, std::function<void()> on_loop_thread = {})
      : server_(io_, app, std::move(opts)) {
    server_.listen("127.0.0.1", 0);
    port_ = server_.port();
    thread_ = std::thread([this, on_loop_thread = std::move(on_loop_thread)] {
      if (on_loop_thread) on_loop_thread();
      io_.run();
    });
  }
  ~ServedApp() {
    std::promise<void> stopped;
    server_.stop([&] { stopped.set_value(); });
    stopped.get_future().wait_for(std::chrono::seconds(10));
    io_.stop();
    thread_.join();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  unsigned short port() const { return port_; }
  // Runs fn on the event loop and waits for its result.
  template <class F>
  auto on_loop(F fn) {
    std::promise<decltype(fn())> p;
    boost::asio::post(io_, [&] { p.set_value(fn()); });
    return p.get_future().get();
  }
  std::size_t open_connections() {
    return on_loop([this] { return server_.open_connections(); });
  }

 private:
  boost::asio::io_context io_;
  net::Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace cvg::testing
