// Sending a follow-up into an existing thread, at most once.
//
// Every follow-up is an operation in the state database, keyed by the thread,
// the text and the images, with a lease: the first attempt reserves it and
// sends once; an exact retry becomes a follower that answers from the owner's
// turn, or takes over an owner that failed, was interrupted or died, looks on
// the thread for the message, and sends only when it is not there. Attempts
// coordinate only through the database, so they may live in different
// processes.
#pragma once

#include "app/files/media.hpp"
#include "app/responses/turn_context.hpp"
#include "net/http.hpp"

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

// 64 hex digits of SHA-256 over thread id, NUL, follow-up text, NUL, media digest.
std::string operation_key(std::string_view thread_id, std::string_view text, std::string_view media_digest);
// GATEWAY_OP_LEASE_TTL seconds (default 120; a value that is not a number gives 120).
double lease_ttl();
// The larger of 1 second and a third of the lease TTL.
double renewal_interval(double ttl);

// Continues the thread with the follow-up and answers the request: an event
// stream (the send happens inside it), or the blocking response object.
// Raises SendFailure, the turn time-out error or another platform error.
net::awaitable<net::Response> continue_thread(const TurnContext& ctx, net::Request& req, bool stream,
                                              const std::string& thread_id, const std::string& text,
                                              std::vector<files::ExtractedImage> images);

}  // namespace cvg::app::responses
