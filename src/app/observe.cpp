#include "app/observe.hpp"
#include "app/request_context.hpp"

#include "app/http_util.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

namespace cvg::app {

namespace {

// What the request's end needs once the request itself may be gone (a stream
// ends after its handler returned).
struct Finished {
  double start = 0;
  std::string_view route;
  unsigned status = 0;
  std::shared_ptr<upstream::TurnNote> turn;
  bool stream = false;
  // For the log line only (filled in when lines are JSON).
  std::string request_id, method, account, model;
};

void finish(const Finished& f, metrics::TurnOutcome stream_outcome) noexcept {
  const double total = clock::monotonic() - f.start;
  auto& m = metrics::gateway();
  std::optional<double> platform_ms, gateway_ms;
  std::optional<std::string_view> outcome_text;
  if (f.turn && f.turn->has_turn() && !f.turn->detached) {
    metrics::TurnOutcome outcome = f.turn->outcome;
    if (outcome == metrics::TurnOutcome::none) outcome = f.stream ? stream_outcome : outcome_of_status(f.status);
    m.count_turn(outcome);
    const double platform = std::min(f.turn->platform_seconds(), total);
    m.platform_seconds.observe(platform);
    m.gateway_seconds.observe(total - platform);
    platform_ms = platform * 1000.0;
    gateway_ms = (total - platform) * 1000.0;
    outcome_text = metrics::outcome_name(outcome);
  }
  if (!log::json_lines()) return;
  try {
    log::RequestLine line;
    line.request_id = f.request_id;
    line.method = f.method;
    line.route = f.route;
    line.status = f.status;
    line.duration_ms = total * 1000.0;
    line.platform_ms = platform_ms;
    line.gateway_ms = gateway_ms;
    line.outcome = outcome_text;
    line.account = f.account;
    line.model = f.model;
    line.stream = f.stream;
    log::request(line);
  } catch (...) {
  }
}

// Passes the writes on as they are (no frame of its own) and keeps the
// outcome the stream's writer notes.
class ObservedSink final : public net::EventSink {
 public:
  explicit ObservedSink(net::EventSink& inner) : inner_(inner) {}
  net::awaitable<void> write(std::string data) override { return inner_.write(std::move(data)); }
  void note_outcome(metrics::TurnOutcome o) override { outcome = o; }
  metrics::TurnOutcome outcome = metrics::TurnOutcome::none;

 private:
  net::EventSink& inner_;
};

// A streamed request's end, written once: when its stream ends, or when the
// answer goes without its stream having run (a HEAD request, a client gone
// before the headers were sent), its turn then counted as cancelled.
class PendingStream {
 public:
  explicit PendingStream(Finished f) : f_(std::move(f)) {}
  PendingStream(const PendingStream&) = delete;
  PendingStream& operator=(const PendingStream&) = delete;
  ~PendingStream() { end(metrics::TurnOutcome::cancelled); }
  void end(metrics::TurnOutcome outcome) noexcept {
    if (ended_) return;
    ended_ = true;
    finish(f_, outcome);
  }

 private:
  Finished f_;
  bool ended_ = false;
};

// Counts the stream open while it runs. A stream turns its failures into
// events, so one that ends by an exception was cut off (its client went away,
// or it was cancelled): its turn counts as cancelled. One that ran to its end
// counts as its writer noted, else as completed.
class OpenStream {
 public:
  explicit OpenStream(std::shared_ptr<PendingStream> p) : pending_(std::move(p)) { metrics::gateway().open_streams.add(); }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  ~OpenStream() {
    metrics::gateway().open_streams.sub();
    pending_->end(outcome);
  }
  metrics::TurnOutcome outcome = metrics::TurnOutcome::cancelled;

 private:
  std::shared_ptr<PendingStream> pending_;
};

net::awaitable<void> observed_stream(net::Producer inner, std::shared_ptr<PendingStream> pending, net::EventSink& sink) {
  OpenStream open(std::move(pending));
  ObservedSink observed(sink);
  co_await inner(observed);
  open.outcome = observed.outcome == metrics::TurnOutcome::none ? metrics::TurnOutcome::completed : observed.outcome;
}

net::awaitable<net::Response> observe(Gateway& g, net::Request& req, const net::Handler& next) {
  Finished f;
  f.start = clock::monotonic();
  net::Response resp = co_await next(req);
  f.route = !req.route.empty() ? req.route : g.http.route_pattern(req.method, req.path);
  if (f.route.empty()) f.route = "unmatched";
  f.status = resp.status;
  f.stream = resp.is_stream();
  RequestContext& ctx = request_context(req);
  f.turn = std::move(ctx.turn);
  char status[8];
  auto end = std::to_chars(status, status + sizeof status, resp.status).ptr;
  metrics::gateway().requests.at({f.route, std::string_view(status, end - status), ctx.metric_model}).inc();
  if (log::json_lines()) {
    f.request_id = log::next_request_id();
    f.method = req.method;
    f.account = resp.headers.value_or("x-account-id");
    if (ctx.model && *ctx.model != "-") f.model = *ctx.model;
  }
  if (!f.stream) {
    finish(f, metrics::TurnOutcome::none);
    co_return resp;
  }
  auto pending = std::make_shared<PendingStream>(std::move(f));
  resp.stream = [inner = std::move(resp.stream), pending](net::EventSink& sink) {
    return observed_stream(inner, pending, sink);
  };
  co_return resp;
}

}  // namespace

metrics::TurnOutcome outcome_of_status(unsigned status) {
  if (status < 400) return metrics::TurnOutcome::completed;
  if (status == 504) return metrics::TurnOutcome::timed_out;
  return metrics::TurnOutcome::failed;
}

net::Middleware observe_requests(Gateway& g) {
  Gateway* gp = &g;
  return [gp](net::Request& req, const net::Handler& next) { return observe(*gp, req, next); };
}

void install_metrics_route(Gateway& g) {
  // Admin access only: the header-phase access check decides it.
  g.http.route("GET", "/metrics", sync_handler([](net::Request&) {
                 return net::Response::text(200, metrics::gateway().registry.render(), metrics::kContentType);
               }));
}

}  // namespace cvg::app
