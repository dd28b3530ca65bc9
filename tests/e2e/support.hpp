// Starting the real cvg binary on a loopback port the system chooses and
// talking HTTP to it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback port nothing listened on a moment ago, for an address that must
// refuse connections. Not for starting a server: another test may take the
// port before it is bound. Servers start on port 0 and report their port
// (CvgProcess::wait_port).
unsigned short unused_port();

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Seconds since the Unix epoch, with fraction.
double unix_now();

// Runs cvg with the arguments and extra environment (HOME points into a temp
// dir unless given). Output of both streams is captured.
class CvgProcess {
 public:
  CvgProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {});
  ~CvgProcess();
  CvgProcess(const CvgProcess&) = delete;

  // For a gateway started on port 0 (`serve --port 0`, GATEWAY_BIND_PORT=0):
  // waits until it names the port it is listening on and returns that port;
  // 0 when the process exited first or the time ran out. `run` counts the
  // runs of a process that restarted itself in place (2: after one restart).
  unsigned short wait_port(double seconds = 20.0, int run = 1);
  // Waits until the port accepts connections; false if the process exited first.
  bool wait_listening(unsigned short port, double seconds = 20.0);
  // The exit status once the process has ended, without waiting.
  std::optional<int> exit_status();
  // Waits for exit (killing after the timeout); returns the exit status.
  int wait_exit(double seconds = 20.0);
  // Sends SIGTERM and waits; returns the exit status.
  int terminate(double seconds = 10.0);
  // Sends `signal` and waits; returns the exit status (128 + the signal for
  // a process the signal ended).
  int stop_with(int signal, double seconds = 10.0);
  // Sends SIGKILL (no clean-up of any kind) and waits; returns the exit status.
  int kill_now();
  int pid() const { return pid_; }
  std::string output() const;  // stdout and stderr so far
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  TempDir dir_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Throws when the whole answer has not arrived within `seconds`.
HttpReply http(unsigned short port, const std::string& method, const std::string& target, const std::string& body = {},
               const std::map<std::string, std::string>& headers = {}, double seconds = 60.0);
inline HttpReply get(unsigned short port, const std::string& target) { return http(port, "GET", target); }
inline HttpReply post_json(unsigned short port, const std::string& target, const std::string& body,
                           const std::map<std::string, std::string>& headers = {}) {
  auto h = headers;
  h.emplace("content-type", "application/json");
  return http(port, "POST", target, body, h);
}

// Sends raw bytes and returns everything read until the server closes the
// connection; after `seconds` without the close, what was read so far
// followed by "<<timed out>>".
std::string raw_http(unsigned short port, const std::string& bytes, double seconds = 10.0);

// How raw_exchange sends its bytes.
struct RawOptions {
  double seconds = 5.0;     // bound on the whole exchange
  std::size_t piece = 0;    // send in pieces of this many bytes (0: as fast as the socket takes them)
  double pause = 0.0;       // seconds between two pieces
  bool half_close = false;  // shut down the sending side once everything is sent
  // Called on the exchange's thread with everything received so far, after each read.
  std::function<void(const std::string&)> on_received = nullptr;
};

struct RawExchange {
  std::string received;  // every byte read until the server closed (or the time ran out)
  std::size_t sent = 0;  // bytes the server accepted before it stopped reading or answered
  bool timed_out = false;
  bool reset = false;  // the connection failed with an error instead of closing
};

// Sends raw bytes over loopback, reading at the same time: sending stops as
// soon as the server answers or stops reading (an early refusal of a large
// body), and the exchange never blocks beyond `seconds`.
RawExchange raw_exchange(unsigned short port, const std::string& bytes, const RawOptions& opts = {});

// Runs a Node script of tests/peers with the gateway's base URL
// (http://127.0.0.1:<port>/v1) as its argument; the exit status and the
// script's combined output.
std::pair<int, std::string> run_peer(const std::string& script, unsigned short port,
                                     const std::vector<std::string>& args = {});

}  // namespace e2e
