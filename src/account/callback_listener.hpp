// The login's one-shot HTTP listener on 127.0.0.1: it answers exactly one
// request on a thread of its own and hands the callback's query parameters
// to the waiting login.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cvg::account {

using CallbackParams = std::vector<std::pair<std::string, std::string>>;

// The page shown in the browser after any callback.
extern const char* const kCallbackPage;

// Query parameters of a callback: percent-decoded ("+" is a blank); for a
// repeated name the last value wins (at the name's first position), and
// parameters with empty values are dropped.
CallbackParams parse_callback_query(std::string_view query);

class CallbackListener {
 public:
  // Binds 127.0.0.1:port (0 picks a free port). Throws std::system_error when
  // the port cannot be bound.
  explicit CallbackListener(int port);
  // Closes the socket and joins the thread.
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  unsigned short port() const;

  // Starts serving the one request on a background thread. A GET whose path
  // begins with /callback gets the page and yields its parameters; any other
  // request gets an empty 404 and yields none. Either one ends the wait.
  void start();

  // Waits up to `seconds` for the one request, then closes the listener.
  // Returns the callback's parameters (empty when none came).
  CallbackParams wait(double seconds);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cvg::account
