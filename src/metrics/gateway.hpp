// The gateway's own series, one set per process (several gateways in one
// process, as in tests, share it). Served by GET /metrics.
#pragma once

#include "metrics/registry.hpp"

#include <string_view>

namespace cvg::metrics {

// How a turn (a message sent to the platform and the wait for its reply) ended.
enum class TurnOutcome : unsigned char { none, completed, failed, timed_out, cancelled };
std::string_view outcome_name(TurnOutcome o);

// Why a request was answered without sending its message again.
enum class Duplicate : unsigned char { joined, replayed, already_delivered };

struct GatewayMetrics {
  GatewayMetrics();

  Registry registry;
  // route (the route pattern), status, model (a known model, "other", or "" for none).
  Family<Counter>& requests;
  Family<Counter>& turns;           // outcome
  Family<Counter>& platform_calls;  // tool, outcome ("ok", "error")
  Family<Counter>& duplicates;      // reason
  Counter& token_refreshes;
  Counter& token_refresh_failures;
  Counter& mcp_session_resets;
  Gauge& open_streams;
  Histogram& gateway_seconds;   // the time the gateway adds to a turn
  Histogram& platform_seconds;  // the platform's time per turn
  Histogram& store_write_seconds;
  // Store calls made on an event-loop thread outside store::offload.
  Counter& store_loop_calls;
  // Statements the store ran; on PostgreSQL each one (and each first
  // preparation) is a round trip to the server.
  Counter& store_statements;

  void count_turn(TurnOutcome o) noexcept;
  void count_duplicate(Duplicate d) noexcept;

 private:
  Counter* turn_counters_[5] = {};
  Counter* duplicate_counters_[3] = {};
};

GatewayMetrics& gateway();

}  // namespace cvg::metrics
