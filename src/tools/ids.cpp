#include "tools/ids.hpp"

#include "core/ids.hpp"

namespace cvg::tools {

namespace {

constexpr std::size_t kCallIdWidth = 24;
constexpr std::size_t kItemIdWidth = 20;

}  // namespace

std::string stable_call_id(std::string_view prefix, std::size_t width, std::string_view salt,
                           std::string_view scope, std::size_t index, const ToolCall& call) {
  std::string data;
  data.reserve(scope.size() + call.name.size() + call.arguments.size() + salt.size() + 24);
  data.append(scope);
  data.push_back('\0');
  data.append(std::to_string(index));
  data.push_back('\0');
  data.append(call.name);
  data.push_back('\0');
  data.append(call.arguments);
  data.push_back('\0');
  data.append(salt);
  return ids::digest_id(prefix, data, width);
}

json::array to_chat_tool_calls(const std::vector<ToolCall>& calls, std::string_view scope) {
  const std::string sc = scope.empty() ? "chat_" + ids::uuid4_hex() : std::string(scope);
  json::array out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    json::object fn;
    fn["name"] = c.name;
    fn["arguments"] = c.arguments;
    json::object item;
    item["id"] = stable_call_id("call_", kCallIdWidth, "chat", sc, i, c);
    item["type"] = "function";
    item["function"] = std::move(fn);
    out.emplace_back(std::move(item));
  }
  return out;
}

json::array to_responses_function_calls(const std::vector<ToolCall>& calls, std::string_view scope,
                                        std::size_t start) {
  const std::string sc = scope.empty() ? "resp_" + ids::uuid4_hex() : std::string(scope);
  json::array out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    json::object item;
    item["type"] = "function_call";
    item["id"] = stable_call_id("fc_", kItemIdWidth, "fc", sc, start + i, c);
    item["call_id"] = stable_call_id("call_", kCallIdWidth, "call", sc, start + i, c);
    item["name"] = c.name;
    item["arguments"] = c.arguments;
    item["status"] = "completed";
    out.emplace_back(std::move(item));
  }
  return out;
}

}  // namespace cvg::tools
