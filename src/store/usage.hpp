// Usage rows: one per counted /v1 request, written by the request log and
// summarised for the dashboards. Never pruned.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cvg::store {

struct UsageRow {
  std::int64_t ts = 0;
  std::string model = "-";
  std::string agent_id;
  std::string path;
  std::int64_t status = 0;
  std::int64_t ms = 0;
  std::int64_t in_tokens = 0;
  std::int64_t out_tokens = 0;
  std::string account_id = "default";
};

void record_usage(Store& st, const UsageRow& row);
// Several rows in one transaction: all of them are stored, or none.
void record_usage_rows(Store& st, std::span<const UsageRow> rows);
// The inserts of record_usage_rows inside a transaction the caller holds.
void insert_usage_rows(Db& db, std::span<const UsageRow> rows);

struct UsageFigures {
  std::int64_t requests = 0;
  std::int64_t in_tokens = 0;
  std::int64_t out_tokens = 0;
  std::int64_t avg_ms = 0;
};

struct ModelUsage {
  std::string model;  // "-" when the stored model is empty or null
  UsageFigures figures;
};

struct UsageSummary {
  UsageFigures totals;
  std::vector<ModelUsage> by_model;  // largest request count first
};

// Every usage row whose ts is at or after `since`.
UsageSummary usage_summary(Store& st, std::int64_t since);

}  // namespace cvg::store
