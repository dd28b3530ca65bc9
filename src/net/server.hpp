// The HTTP/1.1 server: acceptors on the caller's io_context, one coroutine
// per connection, keep-alive, streamed answers with disconnect detection, and
// the application's access checks run on the headers before any body is read.
#pragma once

#include "net/application.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cvg::net {

struct ServerOptions {
  // Largest request body accepted; larger ones get `too_large` (status 413).
  std::size_t body_limit = 64 * 1024 * 1024;
  std::size_t header_limit = 64 * 1024;
  // Seconds an idle keep-alive connection stays open.
  double idle_timeout = 75.0;
  // Seconds in-flight requests may take to finish after stop() before they are cut.
  double stop_grace = 3.0;
  // The answer for an oversized body.
  std::function<Response()> too_large;
  // Listen with SO_REUSEPORT, beside other processes of this user on the same
  // port (the workers of `cvg serve --workers N`); the kernel spreads new
  // connections over them.
  bool reuse_port = false;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Application& app, ServerOptions opts = {});
  ~Server();

  // Binds and starts accepting. The host is an address ("::1" or "[::1]"),
  // "localhost" (127.0.0.1), or a name, which is resolved and served on every
  // address it stands for. Throws boost::system::system_error when the name
  // does not resolve or no address can be bound. Port 0 picks a free port
  // (see port()).
  void listen(const std::string& host, unsigned short port);
  unsigned short port() const;

  // Stops accepting, closes idle connections, lets in-flight requests finish
  // within the grace period, then closes the rest. `done` runs when all are gone.
  void stop(std::function<void()> done = {});

  // Handles SIGINT and SIGTERM with stop(), then stops the io_context.
  void stop_on_signals();

  std::size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Binds host:port as Server::listen would and lets go at once: nullopt when
// it can be bound, else the reason ("Address already in use").
std::optional<std::string> bind_failure(const std::string& host, unsigned short port);

// host:port bound with SO_REUSEPORT on every address the host stands for,
// without listening: it keeps the port (a chosen one, for port 0) while
// worker processes listen on it with `reuse_port`, and takes no connection
// itself. Throws as Server::listen does.
class PortHold {
 public:
  PortHold(const std::string& host, unsigned short port);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  unsigned short port() const { return port_; }

 private:
  struct Sockets;
  std::unique_ptr<Sockets> sockets_;
  unsigned short port_ = 0;
};

// Raises the open-file limit to its hard maximum so one process can hold
// thousands of streaming connections.
void raise_fd_limit();

}  // namespace cvg::net
