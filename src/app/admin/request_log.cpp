// The request log: every /v1/ request (but /v1/health) goes into the
// recent-requests ring in the store, with this process's id; chat, completions and responses calls also become usage rows; and with
// trace_bodies on, POSTs to the traced paths are stored with their bodies.
//
// Untraced answers are only timed, never buffered. A streamed answer is never
// buffered either: its producer is wrapped, and the entry, usage row and trace
// are written when the stream ends (or is cut off), with the time to that end.
// Ring entries, usage rows and traces are written in batches soon after the answer (see
// LogWriter). Store failures are swallowed: logging never changes what the
// client gets.
#include "app/admin/middlewares.hpp"
#include "app/admin/state.hpp"
#include "app/request_context.hpp"

#include "app/admin/log_writer.hpp"
#include "app/http_util.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/traces.hpp"
#include "store/usage.hpp"

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>

#include <array>
#include <memory>

namespace cvg::app::admin {

namespace {

constexpr std::array<std::string_view, 3> kUsagePaths{"/v1/responses", "/v1/completions", "/v1/chat/completions"};
constexpr std::array<std::string_view, 5> kTracePaths{"/v1/responses", "/v1/embeddings", "/v1/completions",
                                                      "/v1/moderations", "/v1/chat/completions"};
constexpr std::string_view kStreamMarker = "[SSE stream — body not captured]";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view path) {
  for (auto p : set)
    if (p == path) return true;
  return false;
}

// Everything the log writes for one request, taken when its answer is known.
struct Record {
  std::string method;
  std::string path;
  unsigned status = 0;
  std::int64_t ms = 0;
  std::optional<std::string> account;  // the X-Account-Id answer header
  std::optional<std::string> model;
  std::string agent_id;
  std::int64_t in_tokens = 0;
  std::int64_t out_tokens = 0;
  std::shared_ptr<long long> stream_out_tokens;  // a stream's own count, read when it ends
  bool usage = false;
  bool traced = false;
  bool stream = false;
  std::optional<std::string> req_text;
  std::string resp_text;
};

std::optional<std::string> non_empty(std::optional<std::string_view> v) {
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

std::int64_t own_pid() {
  static const std::int64_t pid = ::getpid();
  return pid;
}

std::int64_t elapsed_ms(double start) {
  double ms = (clock::monotonic() - start) * 1000.0;
  return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

// What one request log needs: the gateway and its batch writer.
struct Log {
  Gateway& g;
  std::shared_ptr<LogWriter> writer;
};

// The ring entry, usage row and trace are queued and handed to the writing
// thread after this turn of the loop, or at once without one (`ex` absent);
// the loop never waits for the write.
void write_record(const Log& log, Record& r, const std::optional<boost::asio::any_io_executor>& ex) noexcept {
  Gateway& g = log.g;
  const std::int64_t now = clock::unix_now();
  const std::string model = r.model.value_or("-");
  try {
    log.writer->add(store::RecentRequest{now, r.method, r.path, r.status, r.account.value_or("-"), model, r.ms,
                                         own_pid()});
    if (r.usage) {
      log.writer->add(store::UsageRow{now, model, r.agent_id, r.path, r.status, r.ms, r.in_tokens, r.out_tokens,
                                      r.account.value_or("default")});
    }
    if (r.traced) {
      store::TraceInput t;
      t.ts = now;
      t.account_id = r.account.value_or("default");
      t.method = r.method;
      t.path = r.path;
      t.model = model;
      t.status = r.status;
      t.ms = r.ms;
      t.stream = r.stream;
      t.req_body = std::move(r.req_text);
      t.resp_body = std::move(r.resp_text);
      t.max_bytes = g.settings.trace_max_bytes;
      t.keep = g.settings.trace_max;
      log.writer->add(std::move(t));
    }
    if (log.writer->queued() == 0) return;
    if (ex) {
      log.writer->schedule(*ex);
    } else {
      log.writer->hand_on();
    }
  } catch (...) {
  }
}

// A streamed answer's record, written once when the stream ends, fails or is
// cut off; the destructor covers a producer that never ran (a HEAD request, or
// a client gone before the headers were sent).
class PendingStream {
 public:
  PendingStream(Log log, Record record, double start) : log_(std::move(log)), record_(std::move(record)), start_(start) {}
  PendingStream(const PendingStream&) = delete;
  PendingStream& operator=(const PendingStream&) = delete;
  ~PendingStream() { finish(std::nullopt); }

  void finish(const std::optional<boost::asio::any_io_executor>& ex) noexcept {
    if (written_) return;
    written_ = true;
    record_.ms = elapsed_ms(start_);
    if (record_.stream_out_tokens) record_.out_tokens = *record_.stream_out_tokens;
    write_record(log_, record_, ex);
  }

 private:
  Log log_;
  Record record_;
  double start_;
  bool written_ = false;
};

net::awaitable<void> logged_stream(net::Producer inner, std::shared_ptr<PendingStream> pending, net::EventSink& sink) {
  auto ex = co_await boost::asio::this_coro::executor;
  try {
    co_await inner(sink);
  } catch (...) {
    pending->finish(ex);
    throw;
  }
  pending->finish(ex);
}

// to_valid_utf8 of a body; a large one is checked a slice at a time (slices
// end on character boundaries), letting the loop serve others in between.
net::awaitable<std::string> decoded_copy(std::string_view body) {
  constexpr std::size_t kSlice = 256 * 1024;
  if (body.size() <= kSlice) co_return text::to_valid_utf8(body);
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = std::min(body.size(), at + kSlice);
    // Back to the first byte of the character the slice would cut (at most 3 steps).
    for (int i = 0; i < 3 && end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80; ++i) --end;
    if (!text::valid_utf8(body.substr(at, end - at))) co_return text::to_valid_utf8(body);
    at = end;
    co_await let_others_run();
  }
  co_return std::string(body);
}

net::awaitable<net::Response> log_request(const Log& log, net::Request& req, const net::Handler& next) {
  Gateway& g = log.g;
  const double start = clock::monotonic();
  Record r;
  r.method = req.method;
  // The decoded path may hold bytes that are not UTF-8 (%FF): it is stored as text.
  r.path = text::to_valid_utf8(req.path);
  const bool logged = is_guarded_v1_path(r.path);
  r.usage = logged && r.method == "POST" && one_of(kUsagePaths, r.path);
  r.traced = g.settings.trace_bodies && r.method == "POST" && one_of(kTracePaths, r.path);
  // The route still gets the body unchanged: this is a decoded copy. A
  // request the access checks refused had its body left unread: none is kept.
  if (r.traced && !req.refusal) r.req_text = co_await decoded_copy(req.body);

  net::Response resp = co_await next(req);
  if (!logged) co_return resp;

  r.status = resp.status;
  r.account = non_empty(resp.headers.get("x-account-id"));
  const RequestContext& noted = request_context(req);
  r.model = noted.model && !noted.model->empty() ? noted.model : std::nullopt;
  r.agent_id = noted.agent_id.value_or("");
  r.in_tokens = noted.in_tokens.value_or(0);
  r.out_tokens = noted.out_tokens.value_or(0);
  r.stream_out_tokens = noted.stream_out_tokens;

  if (resp.is_stream()) {
    r.stream = true;
    if (r.traced) r.resp_text = std::string(kStreamMarker);
    auto pending = std::make_shared<PendingStream>(log, std::move(r), start);
    resp.stream = [inner = std::move(resp.stream), pending](net::EventSink& sink) {
      return logged_stream(inner, pending, sink);
    };
    co_return resp;
  }

  if (r.traced) {
    // The same bytes go out; only the length is worked out afresh by the server.
    r.resp_text = text::to_valid_utf8(resp.body);
    resp.headers.erase("content-length");
  }
  r.ms = elapsed_ms(start);
  write_record(log, r, co_await boost::asio::this_coro::executor);
  co_return resp;
}

}  // namespace

net::Middleware request_log(Gateway& g) {
  auto log = std::make_shared<Log>(Log{g, std::make_shared<LogWriter>(g.log_store ? *g.log_store : g.store)});
  g.admin->log_writer = log->writer;
  return [log](net::Request& req, const net::Handler& next) { return log_request(*log, req, next); };
}

}  // namespace cvg::app::admin
