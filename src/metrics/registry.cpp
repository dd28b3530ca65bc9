#include "metrics/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace cvg::metrics {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double v) noexcept {
  // The buckets are few: a linear scan beats a binary search here.
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace {

std::size_t table_size(std::size_t max_series) {
  std::size_t n = 8;
  while (n < 2 * (max_series + 1)) n *= 2;
  return n;
}

std::size_t hash_values(std::initializer_list<std::string_view> values) {
  std::size_t h = 1469598103934665603ull;  // FNV-1a
  for (auto v : values) {
    for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;  // a separator no UTF-8 text holds
  }
  return h;
}

bool same_values(const std::vector<std::string>& have, std::initializer_list<std::string_view> values) {
  if (have.size() != values.size()) return false;
  auto it = values.begin();
  for (const auto& h : have)
    if (h != *it++) return false;
  return true;
}

}  // namespace

FamilyBase::FamilyBase(std::string name, std::string help, std::vector<std::string> labels, std::size_t max_series)
    : name_(std::move(name)),
      help_(std::move(help)),
      labels_(std::move(labels)),
      max_series_(std::max<std::size_t>(max_series, 1)),
      mask_(table_size(max_series_) - 1),
      slots_(std::make_unique<std::atomic<const Child*>[]>(mask_ + 1)) {}

const FamilyBase::Child* FamilyBase::find_or_add(std::initializer_list<std::string_view> values) {
  const std::size_t h = hash_values(values);
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Child* c = slots_[i].load(std::memory_order_acquire);
    if (!c) return add(values, h);
    if (c->hash == h && same_values(c->values, values)) return c;
  }
}

const FamilyBase::Child* FamilyBase::add(std::initializer_list<std::string_view> values, std::size_t hash) {
  std::lock_guard lock(mu_);
  // Another thread may have added it since the lookup.
  std::size_t i = hash & mask_;
  for (;; i = (i + 1) & mask_) {
    const Child* c = slots_[i].load(std::memory_order_relaxed);
    if (!c) break;
    if (c->hash == hash && same_values(c->values, values)) return c;
  }
  if (children_.size() >= max_series_) {
    if (!overflow_) {
      overflow_ = make(std::vector<std::string>(labels_.size(), "other"), 0);
      children_.push_back(overflow_);
    }
    return overflow_;
  }
  const Child* c = make(std::vector<std::string>(values.begin(), values.end()), hash);
  children_.push_back(c);
  slots_[i].store(c, std::memory_order_release);
  return c;
}

std::size_t FamilyBase::series() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string escape_help(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Plain decimals ("0.0005", not "5e-04") where they stay short.
  const double a = std::fabs(v);
  const auto form = a == 0 || (a >= 1e-9 && a < 1e15) ? std::chars_format::fixed : std::chars_format::general;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, form);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

namespace {

void sample_head(std::string& out, std::string_view name, std::string_view suffix, std::string_view labels) {
  out.append(name).append(suffix);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out += ' ';
}

}  // namespace

void render_value(std::string& out, std::string_view name, std::string_view labels, std::uint64_t v) {
  sample_head(out, name, "", labels);
  out.append(std::to_string(v)).push_back('\n');
}

void render_value(std::string& out, std::string_view name, std::string_view labels, std::int64_t v) {
  sample_head(out, name, "", labels);
  out.append(std::to_string(v)).push_back('\n');
}

void render_histogram(std::string& out, std::string_view name, std::string_view labels, const Histogram& h) {
  const Histogram::Snapshot s = h.snapshot();
  const auto bounds = h.bounds();
  const std::string sep = labels.empty() ? "" : ",";
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    const std::string le = i < bounds.size() ? format_number(bounds[i]) : "+Inf";
    sample_head(out, name, "_bucket", std::string(labels) + sep + "le=\"" + le + "\"");
    out.append(std::to_string(s.cumulative[i])).push_back('\n');
  }
  sample_head(out, name, "_sum", labels);
  out.append(format_number(s.sum)).push_back('\n');
  sample_head(out, name, "_count", labels);
  out.append(std::to_string(s.cumulative.back())).push_back('\n');
}

void FamilyBase::render(std::string& out) const {
  std::vector<const Child*> children;
  {
    std::lock_guard lock(mu_);
    children = children_;
  }
  std::sort(children.begin(), children.end(), [](const Child* a, const Child* b) { return a->values < b->values; });
  static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
  out.append("# HELP ").append(name_).append(" ").append(escape_help(help_)).push_back('\n');
  out.append("# TYPE ").append(name_).append(" ").append(kTypes[static_cast<int>(kind())]).push_back('\n');
  for (const Child* c : children) {
    std::string labels;
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      if (i) labels += ',';
      labels.append(labels_[i]).append("=\"").append(escape_label_value(c->values[i])).append("\"");
    }
    render_child(out, *c, labels);
  }
}

std::string Registry::render() const {
  std::string out;
  for (const auto& f : families_) f->render(out);
  return out;
}

std::size_t Registry::series() const {
  std::size_t n = 0;
  for (const auto& f : families_) n += f->series();
  return n;
}

}  // namespace cvg::metrics
