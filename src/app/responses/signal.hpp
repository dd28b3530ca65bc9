// The process-wide registry of the cancellation signals of live Responses
// streams.
#pragma once

#include "net/tasks.hpp"

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace cvg::app::responses {

namespace asio = boost::asio;

// The cancellation signal of one stream: the cancel endpoint sets it.
using CancelSignal = net::Latch;

// Response id -> the cancellation signal of its live stream, in insertion order.
class CancelRegistry {
 public:
  static constexpr std::size_t kLimit = 1000;
  static constexpr std::size_t kEvict = 100;

  // A new signal for the response; first evicts the 100 oldest entries when
  // more than 1000 are held.
  std::shared_ptr<CancelSignal> create(const std::string& response_id);
  // Removes the entry and returns its signal (nullptr when there was none).
  std::shared_ptr<CancelSignal> take(const std::string& response_id);
  void drop(const std::string& response_id) { take(response_id); }
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& response_id) const { return entries_.count(response_id) != 0; }

 private:
  struct Entry {
    std::shared_ptr<CancelSignal> signal;
    std::list<std::string>::iterator order;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> order_;
};

}  // namespace cvg::app::responses
