// Sending a follow-up into an existing thread, at most once.
//
// Every follow-up is an operation in the state database, keyed by the thread,
// the point of the conversation it continues, the text and the images, with a
// lease: the first attempt reserves it and sends once; an exact retry becomes
// a follower that answers from the owner's turn, or takes over an owner that
// failed or died, looks on the thread for the message after the turn's start,
// and sends only when it is not there. A send, once started, runs to its end
// in a task of its own whatever the client does. Attempts coordinate only
// through the database, so they may live in different processes.
#pragma once

#include "app/files/media.hpp"
#include "app/responses/turn_context.hpp"
#include "net/http.hpp"
#include "store/records.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::app::responses {

// Uploading or sending failed after the operation was reserved. Delivery is
// uncertain, so the caller must not fall back to a new thread.
struct SendFailure : std::runtime_error {
  explicit SendFailure(const std::string& cause) : std::runtime_error("upstream send_message failed: " + cause) {}
};

// 64 hex digits of SHA-256 over thread id, NUL, position, NUL, follow-up
// text, NUL, media digest.
std::string operation_key(std::string_view thread_id, std::string_view position, std::string_view text,
                          std::string_view media_digest);

// The position of a follow-up to a conversation resent in full whose first
// n items the thread already holds: "items:<n>".
std::string items_position(std::int64_t n);
// The position of a continuation of a stored response: "turn:" and the turn
// it answered (thread and coordinates), the same for every response that
// renders that turn (the original and its retries).
std::string turn_position(const store::ResponseRecord& record);

// One follow-up into a thread.
struct FollowUp {
  std::string thread_id;
  // The point of the conversation the follow-up continues (items_position or
  // turn_position). The same words at another point are another turn; an
  // exact retry names the same point.
  std::string position;
  std::string text;
  std::vector<files::ExtractedImage> images;
  // Run once when this attempt marks the operation sent (after its own send,
  // or after finding the message delivered by an owner that died), and when
  // its send failed. Their failures are swallowed. They do store work only,
  // and run off the event loop (store::offload).
  std::function<void()> on_sent;
  std::function<void()> on_failed;
};
// GATEWAY_OP_LEASE_TTL seconds (default 120; a value that is not a number gives 120).
double lease_ttl();
// The larger of 1 second and a third of the lease TTL.
double renewal_interval(double ttl);

// Continues the thread with the follow-up and answers the request: an event
// stream (the send happens inside it), or the blocking response object.
// Raises SendFailure, the turn time-out error or another platform error.
net::awaitable<net::Response> continue_thread(const TurnContext& ctx, net::Request& req, bool stream,
                                              FollowUp follow_up);

}  // namespace cvg::app::responses
