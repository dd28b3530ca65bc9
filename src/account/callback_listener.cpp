#include "account/callback_listener.hpp"

#include "core/text.hpp"
#include "net/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace cvg::account {

const char* const kCallbackPage = "<h2>Đăng nhập Corvantis thành công. Bạn có thể đóng tab này.</h2>";

namespace {

// Connections a browser may hold open at once (preconnects that never send a
// request must not keep the real one from being read).
constexpr std::size_t kMaxConnections = 16;
// Largest request head read; anything longer is not a callback.
constexpr std::size_t kMaxHead = 64 * 1024;

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string answer(int status, const std::string& body, bool html) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(net::reason_phrase(status)) + "\r\n";
  if (html) head += "Content-Type: text/html; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + body;
}

struct Conn {
  int fd;
  std::string head;
};

}  // namespace

CallbackParams parse_callback_query(std::string_view query) {
  CallbackParams out;
  for (const auto& piece : text::split(query, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = net::percent_decode(std::string_view(piece).substr(0, eq), true);
    std::string value = eq == std::string::npos ? std::string() : net::percent_decode(piece.substr(eq + 1), true);
    if (value.empty()) continue;
    bool replaced = false;
    for (auto& [k, v] : out) {
      if (k == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

struct CallbackListener::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written to when the listener is closed
  unsigned short port = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CallbackParams params;

  void finish(CallbackParams p) {
    std::lock_guard lock(mu);
    params = std::move(p);
    done = true;
    cv.notify_all();
  }

  // Accepts connections and reads them until one complete request head has
  // arrived; answers it and stops.
  void serve() {
    std::vector<Conn> conns;
    auto drop = [&](std::size_t i) {
      ::close(conns[i].fd);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listen_fd, static_cast<short>(conns.size() < kMaxConnections ? POLLIN : 0), 0});
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;  // closed by the waiting side
      // Only the connections polled this round are read; one accepted now
      // waits for the next round.
      const std::size_t polled = conns.size();
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, {}});
      }
      for (std::size_t i = polled; i-- > 0;) {
        if (!fds[i + 2].revents) continue;
        char buf[4096];
        ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          drop(i);
          continue;
        }
        conns[i].head.append(buf, static_cast<std::size_t>(n));
        if (conns[i].head.find("\r\n\r\n") == std::string::npos && conns[i].head.size() < kMaxHead) continue;

        // The one request: "METHOD target HTTP/x.y".
        const std::string& head = conns[i].head;
        std::string line = head.substr(0, head.find("\r\n"));
        auto words = text::split_whitespace(line);
        std::string_view method = words.size() > 0 ? words[0] : std::string_view();
        std::string_view target = words.size() > 1 ? words[1] : std::string_view();
        std::string_view path = target.substr(0, target.find('?'));
        CallbackParams params;
        if (method == "GET" && path.starts_with("/callback")) {
          auto q = target.find('?');
          if (q != std::string_view::npos) params = parse_callback_query(target.substr(q + 1));
          send_all(conns[i].fd, answer(200, kCallbackPage, true));
        } else {
          send_all(conns[i].fd, answer(404, "", false));
        }
        for (auto& c : conns) ::close(c.fd);
        conns.clear();
        finish(std::move(params));
        return;
      }
    }
    for (auto& c : conns) ::close(c.fd);
    finish({});
  }
};

CallbackListener::CallbackListener(int port) : state_(std::make_shared<State>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(),
                            "cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
}

CallbackListener::~CallbackListener() {
  if (state_->thread.joinable()) {
    char b = 1;
    (void)!::write(state_->wake[1], &b, 1);
    state_->thread.join();
  }
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

unsigned short CallbackListener::port() const { return state_->port; }

void CallbackListener::start() {
  auto s = state_;
  s->thread = std::thread([s] { s->serve(); });
}

CallbackParams CallbackListener::wait(double seconds) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->done; });
  CallbackParams out = state_->done ? state_->params : CallbackParams{};
  lock.unlock();
  // Closing: wakes the serving thread if it still waits and joins it.
  if (state_->thread.joinable()) {
    char b = 1;
    (void)!::write(state_->wake[1], &b, 1);
    state_->thread.join();
  }
  ::close(state_->listen_fd);
  state_->listen_fd = -1;
  return out;
}

}  // namespace cvg::account
