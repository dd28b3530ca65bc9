#include "app/responses/signal.hpp"

namespace cvg::app::responses {

std::shared_ptr<CancelSignal> CancelRegistry::create(const std::string& response_id) {
  if (entries_.size() > kLimit) {
    for (std::size_t i = 0; i < kEvict && !order_.empty(); ++i) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  drop(response_id);
  auto signal = std::make_shared<CancelSignal>();
  order_.push_back(response_id);
  entries_[response_id] = Entry{signal, std::prev(order_.end())};
  return signal;
}

std::shared_ptr<CancelSignal> CancelRegistry::take(const std::string& response_id) {
  auto it = entries_.find(response_id);
  if (it == entries_.end()) return nullptr;
  auto signal = std::move(it->second.signal);
  order_.erase(it->second.order);
  entries_.erase(it);
  return signal;
}

}  // namespace cvg::app::responses
