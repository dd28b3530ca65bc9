// The registry's text: label escaping, histogram buckets, and the bound on
// label sets.
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace cvg::metrics {
namespace {

TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(a"b)", R"(a\"b)", R"(a"b)"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"Tiếng Việt", "Tiếng Việt", "Tiếng Việt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.in), c.label) << c.in;
    EXPECT_EQ(escape_help(c.in), c.help) << c.in;
  }
}

TEST(MetricsText, RendersCountersWithTheirLabels) {
  Registry r;
  auto& f = r.add<Counter>("x_total", "Things\ncounted.", {"route", "model"});
  f.at({"/v1/b", "m\"1"}).inc(2);
  f.at({"/v1/a", "m"}).inc();
  f.at({"/v1/b", "m\"1"}).inc();
  EXPECT_EQ(r.render(),
            "# HELP x_total Things\\ncounted.\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"/v1/a\",model=\"m\"} 1\n"
            "x_total{route=\"/v1/b\",model=\"m\\\"1\"} 3\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndInInf) {
  static constexpr std::array<double, 3> bounds{0.125, 0.5, 2};
  Registry r;
  auto& h = r.add<Histogram>("t_seconds", "Time.", {"kind"}, 4, bounds).at({"a"});
  for (double v : {0.0625, 0.125, 0.25, 1.0, 8.0}) h.observe(v);
  EXPECT_EQ(r.render(),
            "# HELP t_seconds Time.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{kind=\"a\",le=\"0.125\"} 2\n"
            "t_seconds_bucket{kind=\"a\",le=\"0.5\"} 3\n"
            "t_seconds_bucket{kind=\"a\",le=\"2\"} 4\n"
            "t_seconds_bucket{kind=\"a\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{kind=\"a\"} 9.4375\n"
            "t_seconds_count{kind=\"a\"} 5\n");
}

TEST(MetricsText, UnlabelledGaugeAndEmptyHistogram) {
  static constexpr std::array<double, 1> bounds{1};
  Registry r;
  auto& g = r.add<Gauge>("open", "Open.").at({});
  g.add(3);
  g.sub();
  r.add<Histogram>("h", "H.", {}, 1, bounds).at({});
  EXPECT_EQ(r.render(),
            "# HELP open Open.\n# TYPE open gauge\nopen 2\n"
            "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n");
}

TEST(MetricsFamily, LabelSetsBeyondTheBoundShareOneOtherSeries) {
  Registry r;
  auto& f = r.add<Counter>("c_total", "C.", {"model"}, 3);
  for (int i = 0; i < 100; ++i) f.at({"m" + std::to_string(i)}).inc();
  EXPECT_EQ(f.series(), 4u);
  EXPECT_EQ(f.at({"m1"}).value(), 1u);
  const std::string text = r.render();
  EXPECT_NE(text.find("c_total{model=\"other\"} 97\n"), std::string::npos) << text;
}

TEST(MetricsText, NumbersInShortestForm) {
  EXPECT_EQ(format_number(0.005), "0.005");
  EXPECT_EQ(format_number(0.0005), "0.0005");
  EXPECT_EQ(format_number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_number(1e-12), "1e-12");
  EXPECT_EQ(format_number(1200), "1200");
  EXPECT_EQ(format_number(1.0 / 0.0), "+Inf");
}

}  // namespace
}  // namespace cvg::metrics
