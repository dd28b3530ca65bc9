// A small metrics registry rendered in the Prometheus text exposition format
// (version 0.0.4): counters, gauges and histograms with fixed buckets, each in
// a family of label sets.
//
// Updates are relaxed atomic operations, safe from any thread and free of
// locks and allocations. Looking up a label set reads a fixed open-addressing
// table without a lock; only the first use of a label set takes the family's
// mutex to add it. A family holds at most `max_series` label sets: beyond
// that every new one lands in a single series whose labels are all "other",
// so no input can grow the output without limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Bucket counts are kept per bucket and summed into the cumulative form when
// rendered; the count is the sum of the buckets, so the two always agree.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; the +Inf bucket is implied.
  explicit Histogram(std::span<const double> bounds);
  void observe(double v) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0.0};
};

// Observes the seconds from its construction to its end into a histogram
// (none: it does nothing).
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram* h) : h_(h), start_(h ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() {
    if (h_) h_->observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  Histogram* h_;
  std::chrono::steady_clock::time_point start_;
};

enum class Kind { counter, gauge, histogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labels, std::size_t max_series);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  // Label sets in use, the overflow series included.
  std::size_t series() const;
  void render(std::string& out) const;

 protected:
  struct Child {
    std::vector<std::string> values;
    std::size_t hash;
  };
  // The child for these label values (their count must match the labels').
  const Child* find_or_add(std::initializer_list<std::string_view> values);
  virtual Child* make(std::vector<std::string> values, std::size_t hash) = 0;
  virtual Kind kind() const = 0;
  virtual void render_child(std::string& out, const Child& c, std::string_view labels) const = 0;

 private:
  const Child* add(std::initializer_list<std::string_view> values, std::size_t hash);

  std::string name_, help_;
  std::vector<std::string> labels_;
  std::size_t max_series_;
  std::size_t mask_;
  std::unique_ptr<std::atomic<const Child*>[]> slots_;
  mutable std::mutex mu_;
  std::vector<const Child*> children_;  // in the order they were added, under mu_
  const Child* overflow_ = nullptr;
};

template <class M>
class Family final : public FamilyBase {
 public:
  // `bounds` is used by histograms only, and must outlive the family.
  Family(std::string name, std::string help, std::vector<std::string> labels, std::size_t max_series = 256,
         std::span<const double> bounds = {})
      : FamilyBase(std::move(name), std::move(help), std::move(labels), max_series), bounds_(bounds) {}

  M& at(std::initializer_list<std::string_view> values) {
    return const_cast<Node*>(static_cast<const Node*>(find_or_add(values)))->metric;
  }

 private:
  struct Node : Child {
    Node(std::vector<std::string> v, std::size_t h, std::span<const double> bounds)
        : Child{std::move(v), h}, metric(make_metric(bounds)) {}
    static M make_metric(std::span<const double> bounds) {
      if constexpr (std::is_same_v<M, Histogram>) {
        return M(bounds);
      } else {
        (void)bounds;
        return M();
      }
    }
    M metric;
  };

  Child* make(std::vector<std::string> values, std::size_t hash) override {
    return &nodes_.emplace_back(std::move(values), hash, bounds_);
  }
  Kind kind() const override {
    if constexpr (std::is_same_v<M, Counter>) return Kind::counter;
    if constexpr (std::is_same_v<M, Gauge>) return Kind::gauge;
    return Kind::histogram;
  }
  void render_child(std::string& out, const Child& c, std::string_view labels) const override;

  std::span<const double> bounds_;
  std::deque<Node> nodes_;  // stable addresses; grown under the base's mutex
};

// Appends `name{labels} value` lines for one child; `labels` is the rendered
// label list without braces ("" when none).
void render_value(std::string& out, std::string_view name, std::string_view labels, std::uint64_t v);
void render_value(std::string& out, std::string_view name, std::string_view labels, std::int64_t v);
void render_histogram(std::string& out, std::string_view name, std::string_view labels, const Histogram& h);

template <class M>
void Family<M>::render_child(std::string& out, const Child& c, std::string_view labels) const {
  const M& m = static_cast<const Node&>(c).metric;
  if constexpr (std::is_same_v<M, Histogram>) {
    render_histogram(out, name(), labels, m);
  } else {
    render_value(out, name(), labels, m.value());
  }
}

// A label value or HELP text escaped for the text format: backslash and
// newline always, the double quote in label values.
std::string escape_label_value(std::string_view v);
std::string escape_help(std::string_view v);
// A sample value: shortest round-trip form, "+Inf", "-Inf" or "NaN".
std::string format_number(double v);

class Registry {
 public:
  template <class M>
  Family<M>& add(std::string name, std::string help, std::vector<std::string> labels = {},
                 std::size_t max_series = 256, std::span<const double> bounds = {}) {
    auto f = std::make_unique<Family<M>>(std::move(name), std::move(help), std::move(labels), max_series, bounds);
    Family<M>& ref = *f;
    families_.push_back(std::move(f));
    return ref;
  }
  // Every family, in the order added, as text/plain; version=0.0.4.
  std::string render() const;
  // Series over every family (a histogram's label set counts once).
  std::size_t series() const;

 private:
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace cvg::metrics
