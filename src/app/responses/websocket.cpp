#include "app/responses/websocket.hpp"

#include "app/http_util.hpp"
#include "app/responses/engines.hpp"
#include "app/responses/ws_events.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "wire/events.hpp"
#include "wire/objects.hpp"
#include "net/tasks.hpp"
#include "store/offload.hpp"
#include "store/records.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvg::app::responses {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Responses a connection remembers for continuation, newest first kept.
constexpr std::size_t kRemembered = 32;
// Steering submissions one response may hold.
constexpr std::size_t kMaxSteers = 16;

// Headers of the upgrade that do not belong on the turns' requests.
bool upgrade_header(std::string_view name) {
  for (const char* h : {"upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                        "sec-websocket-extensions", "sec-websocket-protocol", "content-length", "content-type",
                        "transfer-encoding", "expect"})
    if (text::iequals_ascii(name, h)) return true;
  return false;
}

// A string member of an object, "" when absent or not a string.
std::string text_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Steer {
  std::string id;
  std::string target;  // the response it steers
  json::value input;
};

// A create waiting its turn; `steers` are the submissions it delivers.
struct Queued {
  json::object body;
  std::vector<Steer> steers;
};

// What a connection keeps of a response it produced: the conversation as
// that turn's request held it, the turn's output and its create (for an
// automatic successor's settings).
struct Remembered {
  json::array items;
  json::array output;
  json::object body;
};

class Session;

// The stream of one turn as WebSocket messages: each event's JSON, nothing
// of the SSE framing (heartbeats and the terminator are dropped; the
// connection's own pings keep it alive).
class MessageSink final : public net::EventSink {
 public:
  explicit MessageSink(Session& s) : session_(s) {}
  net::awaitable<void> write(std::string data) override;

 private:
  Session& session_;
};

class Session {
 public:
  Session(Gateway& g, std::shared_ptr<CancelRegistry> cancels, net::Request upgrade, net::WebSocket& ws)
      : g_(g), cancels_(std::move(cancels)), upgrade_(std::move(upgrade)), ws_(ws) {}

  net::awaitable<void> run() {
    const auto ex = co_await asio::this_coro::executor;
    wake_.emplace(ex);
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(g_.settings.ws_connection_limit));
    co_await (read_loop() || turn_loop());
  }

  // An event of the running turn, renumbered in the connection's sequence.
  net::awaitable<void> turn_event(json::object event) {
    const std::string type = text_member(event, "type");
    const json::value* response = event.if_contains("response");
    if (type == "response.created" && response) {
      turn_.id = json::str_or(*response, "id");
      turn_.created = true;
    } else if (type == "response.completed" && response) {
      if (const json::value* out = json::member(*response, "output"); out && out->is_array())
        turn_.output = out->as_array();
      turn_.completed = true;
    }
    co_await send(std::move(event));
  }

 private:
  // The running turn, as its events showed it.
  struct Turn {
    std::string id;
    bool created = false;
    bool completed = false;
    json::array output;
  };

  net::awaitable<void> send(json::object event) {
    event["sequence_number"] = next_sequence_++;
    std::string text = json::dump(event);
    co_await ws_.send(std::move(text));
  }

  void notify() {
    if (wake_) wake_->cancel();
  }

  // Messages from the client, until it goes away.
  net::awaitable<void> read_loop() {
    for (;;) {
      std::optional<std::string> message = co_await ws_.read();
      if (!message) co_return;
      auto parsed = json::try_parse(*message);
      if (!parsed || !parsed->is_object()) {
        json::object e = ws_error_event(400, "invalid_json", "Each message must be a JSON object.");
        co_await send(std::move(e));
        continue;
      }
      json::object msg = std::move(parsed->as_object());
      const std::string type = text_member(msg, "type");
      if (type == "response.create") {
        queue_.push_back(Queued{std::move(msg), {}});
        notify();
      } else if (type == "response.steer") {
        co_await steer(msg);
      } else {
        json::object e = ws_error_event(
            400, "invalid_value",
            "Unknown message type '" + type + "': send 'response.create' or 'response.steer'.", "type");
        co_await send(std::move(e));
      }
    }
  }

  // Creates one after another; at the time limit, the error event and the end.
  net::awaitable<void> turn_loop() {
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        const std::string limit = text::whole_seconds(g_.settings.ws_connection_limit);
        json::object e = ws_error_event(400, "websocket_connection_limit_reached",
                                        "Responses websocket connection limit reached (" + limit +
                                            " seconds). Create a new websocket connection to continue.");
        co_await send(std::move(e));
        co_await ws_.close("connection limit reached");
        co_return;
      }
      if (!queue_.empty()) {
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        co_await run_create(std::move(next));
        continue;
      }
      wake_->expires_at(deadline_);
      co_await wake_->async_wait(kTuple);
    }
  }

  net::awaitable<void> steer(const json::object& msg) {
    const std::string target = text_member(msg, "previous_response_id");
    const json::value* input = msg.if_contains("input");
    const json::value given = input ? *input : json::value(nullptr);
    auto fail = [&](std::string_view code, std::string_view message) {
      return steer_failed_event("", target, given, code, message);
    };
    std::optional<json::object> refusal;
    if (target.empty()) {
      refusal = fail("invalid_input", "'previous_response_id' is required.");
    } else if (auto problem = steer_input_problem(input)) {
      refusal = fail("invalid_input", *problem);
    } else if (target != turn_.id && !held_.count(target)) {
      refusal = remembered_.count(target)
                    ? fail("response_already_completed",
                           "The response completed and is no longer accepting steering input.")
                    : fail("response_not_found", "The target response is not available on this connection.");
    } else if ((target == turn_.id ? steers_.size() : held_[target].size()) >= kMaxSteers) {
      refusal = fail("too_many_pending_steers", "Too much steering input is pending for the response.");
    }
    if (refusal) {
      co_await send(std::move(*refusal));
      co_return;
    }
    Steer s{ids::random_id("steer_", 24), target, given};
    json::object accepted = steer_accepted_event(s.id, target);
    co_await send(std::move(accepted));
    if (target == turn_.id) {
      steers_.push_back(std::move(s));
      co_return;
    }
    // The response waits for tool results: the input joins the ones held for it.
    json::array required = required_input(remembered_[target].output);
    json::object pending = steer_pending_event(s.id, target, std::move(required));
    held_[target].push_back(std::move(s));
    co_await send(std::move(pending));
  }

  // Makes the create's body the one POST /v1/responses takes; the error
  // event that answers the create instead when it cannot be.
  net::awaitable<std::optional<json::object>> prepare(Queued& q, json::object& body) {
    body = std::move(q.body);
    body.erase("type");
    body.erase("stream_id");
    if (json::truthy(body.if_contains("background")))
      co_return ws_error_event(400, "unsupported_parameter", "background is not supported over WebSocket.",
                               "background");
    body["stream"] = true;
    const std::string previous = text_member(body, "previous_response_id");
    json::array items = input_items(body.if_contains("input"));
    if (!previous.empty()) {
      // Input held for this response comes first, in the order it was sent.
      if (auto held = held_.find(previous); held != held_.end()) {
        json::array steered;
        for (auto& s : held->second) {
          for (auto& item : input_items(&s.input)) steered.push_back(std::move(item));
          q.steers.push_back(std::move(s));
        }
        held_.erase(held);
        for (auto& item : items) steered.push_back(std::move(item));
        items = std::move(steered);
      }
      if (auto known = remembered_.find(previous); known != remembered_.end()) {
        // The whole conversation, so the turn continues the response's thread.
        json::array whole = known->second.items;
        for (const auto& item : known->second.output) whole.push_back(item);
        for (auto& item : items) whole.push_back(std::move(item));
        items = std::move(whole);
      } else {
        auto record = co_await store::offload(g_.store, [&] { return store::get_response(g_.store, previous); });
        const bool stored = record && (!record->shape || json::truthy(record->shape->request.if_contains("store")) ||
                                       !record->shape->request.contains("store"));
        if (!stored)
          co_return ws_error_event(400, "previous_response_not_found",
                                   "Previous response with id '" + previous + "' not found.", "previous_response_id");
      }
    }
    body["input"] = std::move(items);
    co_return std::nullopt;
  }

  net::awaitable<void> run_create(Queued q) {
    json::object body;
    if (auto refusal = co_await prepare(q, body)) {
      co_await send(std::move(*refusal));
      co_await fail_steers(q.steers, "successor_creation_failed", "The successor response could not be created.");
      co_return;
    }
    const bool warmup = body.contains("generate") && !json::truthy(body.if_contains("generate"));
    body.erase("generate");
    turn_ = Turn{};
    next_sequence_ = 0;
    if (warmup) {
      co_await warm_up(body);
    } else {
      co_await run_turn(body);
    }
    if (!turn_.created) {
      co_await fail_steers(q.steers, "successor_creation_failed", "The successor response could not be created.");
    }
    if (turn_.completed) remember(turn_.id, body);
    co_await settle_steers(body);
    turn_ = Turn{};
  }

  // One turn through the whole chain of POST /v1/responses.
  net::awaitable<void> run_turn(const json::object& body) {
    auto req = std::make_shared<net::Request>();
    req->method = "POST";
    req->target = req->path = "/v1/responses";
    for (const auto& f : upgrade_.headers.all())
      if (!upgrade_header(f.name)) req->headers.add(f.name, f.value);
    req->headers.set("content-type", "application/json");
    req->peer_address = upgrade_.peer_address;
    req->peer_is_loopback = upgrade_.peer_is_loopback;
    req->body = json::dump(body);
    net::Response answer = co_await answer_of(req);
    // The answer is settled exactly once, as the server settles an HTTP
    // answer: delivered when the stream ran to its end, else abandoned (the
    // client went away, and the turn's send goes on without it).
    struct Delivery {
      net::Response& answer;
      bool delivered = false;
      ~Delivery() {
        if (!answer.on_delivered) return;
        try {
          answer.on_delivered(delivered);
        } catch (...) {
        }
      }
    } delivery{answer};
    if (!answer.is_stream()) {
      json::object e = answer.status >= 400
                           ? ws_error_event_of(answer)
                           : ws_error_event(500, "server_error", "The turn gave no stream.", std::nullopt,
                                            "server_error");
      co_await send(std::move(e));
      delivery.delivered = true;
      co_return;
    }
    MessageSink sink(*this);
    net::Producer producer = std::move(answer.stream);
    co_await producer(sink);
    delivery.delivered = true;
  }

  // The answer of the whole chain, which runs to its end whatever happens to
  // the connection, as it does for an HTTP request: an answer nobody waits
  // for any more is settled as not delivered.
  net::awaitable<net::Response> answer_of(std::shared_ptr<net::Request> req) {
    struct State {
      net::Latch done;
      std::optional<net::Response> answer;
      bool abandoned = false;
    };
    auto st = std::make_shared<State>();
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, g_.http.handle(*req), [st, req](std::exception_ptr, net::Response answer) {
      if (st->abandoned) {
        if (answer.on_delivered) {
          try {
            answer.on_delivered(false);
          } catch (...) {
          }
        }
        return;
      }
      st->answer.emplace(std::move(answer));
      st->done.set();
    });
    co_await st->done.wait();
    if (!st->done.is_set()) {
      st->abandoned = true;
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::move(*st->answer);
  }

  // "generate": false: the request's state without a turn, a response to
  // continue from at once.
  net::awaitable<void> warm_up(const json::object& body) {
    const std::string id = wire::new_response_id();
    const std::string model = text_member(body, "model");
    const json::object echo = wire::request_echo(body);
    wire::ResponseParts parts;
    parts.id = id;
    parts.model = model;
    parts.request = &echo;
    parts.created_at = clock::unix_now();
    parts.status = wire::kInProgress;
    wire::Event created = wire::response_created_event(wire::render_response(parts));
    co_await turn_event(std::move(created.payload));
    parts.status = wire::kCompleted;
    parts.completed_at = parts.created_at;
    wire::Event completed = wire::response_completed_event(wire::render_response(parts));
    co_await turn_event(std::move(completed.payload));
  }

  void remember(const std::string& id, const json::object& body) {
    if (id.empty()) return;
    const json::value* input = body.if_contains("input");
    remembered_[id] = Remembered{input && input->is_array() ? input->as_array() : json::array(), turn_.output, body};
    order_.push_back(id);
    while (order_.size() > kRemembered) {
      remembered_.erase(order_.front());
      held_.erase(order_.front());
      order_.pop_front();
    }
  }

  net::awaitable<void> fail_steers(std::vector<Steer>& steers, std::string_view code, std::string_view message) {
    for (const auto& s : steers) {
      json::object e = steer_failed_event(s.id, s.target, s.input, code, message);
      co_await send(std::move(e));
    }
    steers.clear();
  }

  // The steering input of the turn that ended: the next turn when it
  // completed, held while it waits for tool results, returned when it failed.
  net::awaitable<void> settle_steers(const json::object& body) {
    std::vector<Steer> steers = std::move(steers_);
    steers_.clear();
    if (steers.empty()) co_return;
    if (!turn_.completed) {
      co_await fail_steers(steers, "response_not_active", "The response ended before it completed.");
      co_return;
    }
    json::array required = required_input(turn_.output);
    if (!required.empty()) {
      for (auto& s : steers) {
        json::object e = steer_pending_event(s.id, s.target, required);
        co_await send(std::move(e));
        held_[turn_.id].push_back(std::move(s));
      }
      co_return;
    }
    // The automatic successor: the same settings, the queued input.
    json::object next = body;
    next["previous_response_id"] = turn_.id;
    next["input"] = json::array();
    next.erase("generate");
    Queued q{std::move(next), {}};
    held_[turn_.id] = std::move(steers);
    queue_.push_front(std::move(q));
  }

  Gateway& g_;
  std::shared_ptr<CancelRegistry> cancels_;
  net::Request upgrade_;
  net::WebSocket& ws_;
  std::optional<asio::steady_timer> wake_;
  std::chrono::steady_clock::time_point deadline_;
  std::deque<Queued> queue_;
  Turn turn_;
  std::vector<Steer> steers_;                           // for the running response
  std::map<std::string, std::vector<Steer>> held_;     // waiting for a create naming their response
  std::map<std::string, Remembered> remembered_;
  std::deque<std::string> order_;
  std::int64_t next_sequence_ = 0;
};

net::awaitable<void> MessageSink::write(std::string data) {
  for (std::string_view rest = data; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("data: ")) continue;
    auto parsed = json::try_parse(line.substr(6));
    if (!parsed || !parsed->is_object()) continue;  // the terminator
    co_await session_.turn_event(std::move(parsed->as_object()));
  }
}

net::awaitable<void> serve_session(Gateway& g, std::shared_ptr<CancelRegistry> cancels, net::Request upgrade,
                                   net::WebSocket& ws) {
  Session session(g, std::move(cancels), std::move(upgrade), ws);
  co_await session.run();
}

}  // namespace

net::awaitable<net::Response> open_websocket(Gateway& g, std::shared_ptr<CancelRegistry> cancels, net::Request& req) {
  if (!net::is_websocket_upgrade(req)) {
    net::Response refusal = *v1_unmatched(req, {"POST"});
    refusal.headers.set("allow", "POST");
    co_return refusal;
  }
  net::Request upgrade;
  upgrade.headers = req.headers;
  upgrade.peer_address = req.peer_address;
  upgrade.peer_is_loopback = req.peer_is_loopback;
  Gateway* gp = &g;
  co_return net::Response::upgrade([gp, cancels, upgrade](net::WebSocket& ws) {
    return serve_session(*gp, cancels, upgrade, ws);
  });
}

}  // namespace cvg::app::responses
