#include "metrics/gateway.hpp"

#include <array>

namespace cvg::metrics {

namespace {

constexpr std::array<double, 13> kGatewayBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,    0.25,  0.5,    1,     2.5,  5};
constexpr std::array<double, 13> kPlatformBuckets{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1200};
constexpr std::array<double, 12> kStoreBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                               0.01,   0.025,   0.05,   0.1,   0.25,   1};

}  // namespace

std::string_view outcome_name(TurnOutcome o) {
  switch (o) {
    case TurnOutcome::completed: return "completed";
    case TurnOutcome::failed: return "failed";
    case TurnOutcome::timed_out: return "timed_out";
    case TurnOutcome::cancelled: return "cancelled";
    case TurnOutcome::none: break;
  }
  return "none";
}

GatewayMetrics::GatewayMetrics()
    : requests(registry.add<Counter>("cvg_http_requests_total",
                                     "HTTP requests answered, by route pattern, status and model.",
                                     {"route", "status", "model"}, 4096)),
      turns(registry.add<Counter>("cvg_turns_total", "Turns on the platform, by how they ended.", {"outcome"}, 8)),
      platform_calls(registry.add<Counter>("cvg_platform_calls_total", "Platform tool calls, by tool and outcome.",
                                           {"tool", "outcome"}, 64)),
      duplicates(registry.add<Counter>(
          "cvg_duplicate_sends_prevented_total",
          "Requests answered without sending their message again: joined an identical request's turn, replayed "
          "its answer, or found the message already on the thread after a takeover.",
          {"reason"}, 8)),
      token_refreshes(registry.add<Counter>("cvg_token_refreshes_total", "OAuth access token refreshes started.")
                          .at({})),
      token_refresh_failures(
          registry.add<Counter>("cvg_token_refresh_failures_total", "OAuth access token refreshes that failed.").at({})),
      mcp_session_resets(
          registry.add<Counter>("cvg_mcp_session_resets_total", "MCP sessions dropped to start afresh.").at({})),
      open_streams(registry.add<Gauge>("cvg_open_streams", "Streamed answers being written now.").at({})),
      gateway_seconds(registry
                          .add<Histogram>("cvg_gateway_seconds",
                                          "Seconds a turn's request took besides the platform's time.", {}, 1,
                                          kGatewayBuckets)
                          .at({})),
      platform_seconds(registry
                           .add<Histogram>("cvg_platform_turn_seconds",
                                           "Seconds the platform took per turn, from the send to the reply.", {}, 1,
                                           kPlatformBuckets)
                           .at({})),
      store_write_seconds(registry
                              .add<Histogram>("cvg_store_write_seconds",
                                              "Seconds one write transaction of the state store took, lock included.",
                                              {}, 1, kStoreBuckets)
                              .at({})),
      store_loop_calls(registry
                           .add<Counter>("cvg_store_loop_calls_total",
                                         "State store calls made on the event loop instead of the store's threads.")
                           .at({})),
      store_statements(registry
                           .add<Counter>("cvg_store_statements_total",
                                         "Statements the state store ran; on PostgreSQL each is a round trip.")
                           .at({})) {
  for (auto o : {TurnOutcome::completed, TurnOutcome::failed, TurnOutcome::timed_out, TurnOutcome::cancelled})
    turn_counters_[static_cast<int>(o)] = &turns.at({outcome_name(o)});
  duplicate_counters_[0] = &duplicates.at({"joined"});
  duplicate_counters_[1] = &duplicates.at({"replayed"});
  duplicate_counters_[2] = &duplicates.at({"already_delivered"});
}

void GatewayMetrics::count_turn(TurnOutcome o) noexcept {
  if (auto* c = turn_counters_[static_cast<int>(o)]) c->inc();
}

void GatewayMetrics::count_duplicate(Duplicate d) noexcept { duplicate_counters_[static_cast<int>(d)]->inc(); }

GatewayMetrics& gateway() {
  static GatewayMetrics m;
  return m;
}

}  // namespace cvg::metrics
