#include "net/websocket.hpp"

#include "core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace cvg::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Seconds without a frame from the peer before the connection counts as
// dead; a ping goes out at half of it, so a live peer's pong keeps it open.
constexpr auto kIdle = std::chrono::seconds(60);
constexpr auto kHandshake = std::chrono::seconds(30);

class ServerWebSocket final : public WebSocket {
 public:
  ServerWebSocket(beast::tcp_stream stream, std::size_t message_limit) : ws_(std::move(stream)) {
    ws_.set_option(websocket::stream_base::timeout{kHandshake, kIdle, true});
    ws_.read_message_max(message_limit);
  }

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  awaitable<std::optional<std::string>> read() override {
    if (closed_) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    (void)n;
    if (ec) {
      closed_ = true;
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  awaitable<void> send(std::string text) override {
    co_await lock();
    Unlock unlock{this};
    if (closed_) throw boost::system::system_error(websocket::error::closed);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    (void)n;
    if (ec) {
      closed_ = true;
      throw boost::system::system_error(ec);
    }
  }

  awaitable<void> close(std::string reason) override {
    co_await lock();
    Unlock unlock{this};
    if (closed_) co_return;
    closed_ = true;
    if (reason.size() > 120) reason.resize(120);  // a close frame carries at most 123 bytes of reason
    auto [ec] = co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, reason), kTuple);
    (void)ec;
  }

  void abort() {
    closed_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().cancel(ec);
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

 private:
  // Beast allows one write at a time: writers queue on this lock. Every
  // waiter is woken when it frees and looks again, so a waiter that was
  // cancelled meanwhile loses no wake-up for the others.
  struct Unlock {
    ServerWebSocket* self;
    ~Unlock() {
      self->writing_ = false;
      for (auto& w : self->waiters_) w->cancel();
      self->waiters_.clear();
    }
  };
  awaitable<void> lock() {
    while (writing_) {
      auto waiter = std::make_shared<asio::steady_timer>(ws_.get_executor(), asio::steady_timer::time_point::max());
      waiters_.push_back(waiter);
      co_await waiter->async_wait(kTuple);
    }
    writing_ = true;
  }

  websocket::stream<beast::tcp_stream> ws_;
  bool closed_ = false;
  bool writing_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace

awaitable<void> serve_websocket(beast::tcp_stream stream,
                                const beast::http::request<beast::http::string_body>& request,
                                WebSocketHandler handler, std::size_t message_limit,
                                std::function<void(std::function<void()>)> on_open) {
  stream.expires_never();  // the WebSocket's own timeouts take over
  ServerWebSocket ws(std::move(stream), message_limit);
  auto [ec] = co_await ws.stream().async_accept(request, kTuple);
  if (ec) co_return;
  if (on_open) on_open([&ws] { ws.abort(); });
  try {
    co_await handler(ws);
  } catch (const boost::system::system_error&) {
    // The connection failed under the handler.
  } catch (const std::exception& e) {
    log::line(log::Level::error, std::string("websocket handler failed: ") + e.what());
  }
  if (on_open) on_open(nullptr);
  co_await ws.close("");
}

}  // namespace cvg::net
