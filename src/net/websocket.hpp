// The server side of a WebSocket upgrade: the handshake on a connection
// whose request was read as HTTP, then the application's handler.
#pragma once

#include "net/http.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>

namespace cvg::net {

// Completes the handshake for `request` on `stream` and runs the handler
// until it returns, then closes. `on_open` receives a function that aborts
// the connection (for a server that stops), valid until this returns.
// Failures of the connection end it quietly.
awaitable<void> serve_websocket(boost::beast::tcp_stream stream,
                                const boost::beast::http::request<boost::beast::http::string_body>& request,
                                WebSocketHandler handler, std::size_t message_limit,
                                std::function<void(std::function<void()>)> on_open);

}  // namespace cvg::net
