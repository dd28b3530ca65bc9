#include "support.hpp"

#include "beast_reply.hpp"
#include "support/read_deadline.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvg-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

unsigned short unused_port() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CvgProcess::CvgProcess(std::vector<std::string> args, std::map<std::string, std::string> env) {
  std::string out = dir_.file("stdout"), err = dir_.file("stderr");
  env.emplace("HOME", dir_.path());
  env.emplace("GATEWAY_STATE_PATH", dir_.file("state.db"));
  // A store call made on the event loop outside store::offload ends the
  // gateway with the statement in its log, so no test passes over one.
  env.emplace("CVG_STORE_LOOP_CHECK", "abort");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    // A clean environment: nothing of the developer's own settings leaks in.
    for (const char* v : {"GATEWAY_UPSTREAM", "GATEWAY_BIND_HOST", "GATEWAY_BIND_PORT", "GATEWAY_MODEL_MAP",
                          "GATEWAY_DEFAULT_AGENT", "SHIM_API_KEYS", "GATEWAY_ADMIN_KEY", "GATEWAY_ACCOUNTS_FILE",
                          "CORVANTIS_TOKEN_FILE", "CORVANTIS_MCP_URL", "GATEWAY_MCP_URL", "GATEWAY_DATABASE_URL"})
      ::unsetenv(v);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string bin = CVG_BINARY;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
}

CvgProcess::~CvgProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

unsigned short CvgProcess::wait_port(double seconds, int run) {
  // The line run_server prints once bound: "▶ listening on http://<host>:<port>",
  // alone or as the "msg" of a JSON log line.
  static const std::regex bound(R"(listening on http://[^\s"]*:([0-9]+)[\s"])");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Read before checking for an exit, so a line written just before the end counts.
    const std::string out = stdout_text();
    int seen = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), bound), end; it != end; ++it)
      if (++seen == run) return static_cast<unsigned short>(std::stoi((*it)[1].str()));
    if (exit_status() || std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the output file
  }
}

bool CvgProcess::wait_listening(unsigned short port, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    if (status_ >= 0) return false;
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> CvgProcess::exit_status() {
  int st = 0;
  if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_)
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (status_ < 0) return std::nullopt;
  return status_;
}

int CvgProcess::wait_exit(double seconds) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int st = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  status_ = 255;
  return status_;
}

int CvgProcess::terminate(double seconds) { return stop_with(SIGTERM, seconds); }

int CvgProcess::stop_with(int signal, double seconds) {
  if (status_ < 0) ::kill(pid_, signal);
  return wait_exit(seconds);
}

int CvgProcess::kill_now() {
  if (status_ < 0) ::kill(pid_, SIGKILL);
  return wait_exit(10.0);
}

std::string CvgProcess::stdout_text() const { return read_file(dir_.file("stdout")); }
std::string CvgProcess::stderr_text() const { return read_file(dir_.file("stderr")); }
std::string CvgProcess::output() const { return stdout_text() + stderr_text(); }

HttpReply http(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers, double seconds) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  // The stream's time limit binds asynchronous operations only: connect,
  // write and read run on the private loop, all within the one limit.
  stream.expires_after(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  beast::error_code failure;
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    bhttp::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) {
        failure = wec;
        return;
      }
      bhttp::async_read(stream, buf, parser, [&](beast::error_code rec, std::size_t) { failure = rec; });
    });
  });
  io.run();
  if (failure) throw beast::system_error(failure);
  HttpReply out = to_http_reply(parser.release());
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

std::string raw_http(unsigned short port, const std::string& bytes, double seconds) {
  asio::io_context io;
  tcp::socket stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Synchronous reads know no time limit of their own: the deadline ends them.
  cvg::testing::ReadDeadline deadline(stream, seconds);
  asio::write(stream, asio::buffer(bytes));
  std::string got;
  char chunk[4096];
  for (;;) {
    beast::error_code ec;
    std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    got.append(chunk, n);
    if (ec) break;
  }
  if (deadline.expired()) got += "<<timed out>>";
  return got;
}

RawExchange raw_exchange(unsigned short port, const std::string& bytes, const RawOptions& opts) {
  using clock = std::chrono::steady_clock;
  RawExchange out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));

  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(opts.seconds));
  const auto pause = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(opts.pause));
  auto next_piece = clock::now();
  bool sending = !bytes.empty();
  auto done_sending = [&] {
    sending = false;
    if (opts.half_close) ::shutdown(fd, SHUT_WR);
  };
  if (!sending) done_sending();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const auto now = clock::now();
    if (now >= deadline) {
      out.timed_out = true;
      break;
    }
    const bool may_send = sending && now >= next_piece;
    auto wait = deadline - now;
    if (sending && !may_send) wait = std::min(wait, next_piece - now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
    pollfd p{fd, static_cast<short>(POLLIN | (may_send ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r < 0) {
      if (errno == EINTR) continue;
      out.reset = true;
      break;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        out.received.append(buf.data(), static_cast<std::size_t>(n));
        if (opts.on_received) opts.on_received(out.received);
        sending = false;  // answered: what is left of the request is not wanted
        continue;
      }
      if (n == 0) break;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      out.reset = true;
      break;
    }
    if (may_send && (p.revents & POLLOUT)) {
      std::size_t len = bytes.size() - out.sent;
      if (opts.piece > 0) len = std::min(len, opts.piece);
      ssize_t n = ::send(fd, bytes.data() + out.sent, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out.sent += static_cast<std::size_t>(n);
        if (opts.piece > 0) next_piece = clock::now() + pause;
        if (out.sent == bytes.size()) done_sending();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sending = false;  // the server stopped reading: read what it answered
      }
    }
  }
  return out;
}

std::pair<int, std::string> run_peer(const std::string& script, unsigned short port,
                                     const std::vector<std::string>& args) {
  // A peer that hangs is ended after four minutes, before ctest's own limit.
  std::string cmd = "cd '" CVG_SOURCE_DIR "/tests/peers' && timeout -k 5 240 node " + script + " http://127.0.0.1:" +
                    std::to_string(port) + "/v1";
  for (const auto& a : args) cmd += " '" + a + "'";  // test-chosen arguments without quotes
  cmd += " 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

HttpReply to_http_reply(boost::beast::http::response<boost::beast::http::string_body> res) {
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers[name] = std::string(f.value());
  }
  out.body = std::move(res.body());
  return out;
}

}  // namespace e2e
