// The program's one HTTP client: HTTP/1.1 over TCP or TLS on the caller's
// event loop, keep-alive connections pooled per origin, separate connect,
// read, write and pool time-outs, and proxies from the environment.
//
// Failures come as the kinds of net/http_errors.hpp: HttpTimeoutError when one
// of the time-outs passes, HttpTransportError for every other failure to get
// an answer. An answer of any status is returned as it is; raise_for_status
// turns 400 and more into HttpStatusError.
#pragma once

#include "net/http.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cvg::net {

struct HttpClientOptions {
  // Seconds. Connect covers name resolution, TCP, a proxy tunnel and the TLS
  // handshake; read bounds each wait for bytes of the answer; write bounds
  // sending the request; pool bounds the wait for a free connection slot.
  double connect_timeout = 15.0;
  double read_timeout = 180.0;
  double write_timeout = 120.0;
  double pool_timeout = 15.0;
  // Seconds the whole answer may take once the request is written, however
  // steadily its bytes come; 0 leaves only the read time-out of each wait.
  double answer_timeout = 0.0;
  // Connections per origin, busy and idle together.
  std::size_t max_connections = 100;
  // Idle keep-alive connections kept per origin, and for how long (seconds).
  std::size_t max_idle = 20;
  double idle_expiry = 5.0;
  // Largest answer body read.
  std::size_t body_limit = 256 * 1024 * 1024;
  // Take proxies from HTTPS_PROXY / HTTP_PROXY / NO_PROXY.
  bool trust_env = true;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Throws HttpStatusError(status, body) when the status is 400 or more.
void raise_for_status(const ClientResponse& response);

// A handle on one connection pool; copies share it. All use of one client
// happens on one event loop. TLS verifies the certificate chain against the
// system's trusted CAs (SSL_CERT_FILE / SSL_CERT_DIR override them) and the
// host name.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends one request and reads the whole answer. A request that may have
  // reached the server is never sent twice: only when writing it on a
  // kept-alive connection fails because the server had closed that connection
  // does it go out again, once, on a new connection. A connection that fails
  // after the request was written in full fails the request (HttpTransportError).
  awaitable<ClientResponse> send(ClientRequest request);

  // Closes the idle connections; connections in use close when their request
  // ends. Later requests fail with HttpTransportError.
  void close();

  const HttpClientOptions& options() const;

  struct Stats {
    std::size_t opened = 0;  // connections opened so far
    std::size_t idle = 0;    // kept-alive connections waiting for reuse
    std::size_t busy = 0;    // connections in use or being opened
  };
  Stats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Sends the request and follows redirects (301, 302, 303, 307, 308) up to
// `max_redirects` times. 303, and 301/302 after a POST, continue as GET
// without a body; Authorization and Cookie are not carried to another origin.
awaitable<ClientResponse> send_following_redirects(HttpClient client, ClientRequest request,
                                                   int max_redirects = 20);

struct FetchOptions {
  HttpClientOptions client;
  int max_redirects = 20;
};

// Blocking use for code outside the event loop (the login command): runs a
// private client on a private event loop and follows redirects.
ClientResponse fetch_blocking(ClientRequest request, const FetchOptions& options = {});

// application/x-www-form-urlencoded text of the pairs, in order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace cvg::net
