#include "app/serve.hpp"

#include "app/admin/install.hpp"
#include "app/http_util.hpp"
#include "net/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <iostream>

namespace cvg::app {

int run_server(Gateway& g, const std::string& host, unsigned short port,
               const std::function<void(std::function<void()> stop)>& stop_hook) {
  net::raise_fd_limit();
  boost::asio::io_context io(1);
  net::ServerOptions opts;
  opts.body_limit = request_body_limit(g.settings);
  long long limit = static_cast<long long>(opts.body_limit);
  opts.too_large = [limit] { return body_too_large_response(limit); };
  net::Server server(io, g.http, opts);
  try {
    server.listen(host, port);
  } catch (const std::exception& e) {
    std::cerr << "✗ cannot listen on " << host << ":" << port << ": " << e.what() << std::endl;
    return 1;
  }
  admin::note_listen_address(g, host);
  server.stop_on_signals();
  if (stop_hook) {
    stop_hook([&io, &server] {
      boost::asio::post(io, [&io, &server] { server.stop([&io] { io.stop(); }); });
    });
  }
  io.run();
  return 0;
}

}  // namespace cvg::app
