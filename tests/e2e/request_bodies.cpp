#include "request_bodies.hpp"

#include "core/ids.hpp"

#include <boost/json.hpp>

namespace e2e {

namespace bj = boost::json;

namespace {

bj::array weather_tools() {
  return bj::parse(R"([{"type": "function", "name": "get_weather", "parameters":
      {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}])")
      .as_array();
}

}  // namespace

std::string image_chat_body() {
  const std::string pixel("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const bj::object image{{"type", "image_url"},
                         {"image_url", bj::object{{"url", "data:image/png;base64," + cvg::ids::base64_encode(pixel)}}}};
  const bj::object text{{"type", "text"}, {"text", "describe"}};
  return bj::serialize(bj::object{
      {"model", "agent_files"},
      {"messages", bj::array{bj::object{{"role", "user"}, {"content", bj::array{text, image}}}}}});
}

std::string weather_tool_ask(const std::string& city) {
  return bj::serialize(bj::object{
      {"model", "agent_fast"},
      {"tools", weather_tools()},
      {"input", R"({"name": "get_weather", "arguments": {"city": ")" + city + "\"}}"}});
}

std::string weather_tool_follow_up(const std::string& first_answer) {
  const auto answer = bj::parse(first_answer).as_object();
  std::string call_id;
  for (const auto& item : answer.at("output").as_array())
    if (item.at("type") == "function_call") call_id = std::string(item.at("call_id").as_string());
  if (call_id.empty()) return {};
  return bj::serialize(bj::object{
      {"model", "agent_fast"},
      {"tools", weather_tools()},
      {"previous_response_id", answer.at("id")},
      {"input", bj::array{bj::object{{"type", "function_call_output"}, {"call_id", call_id}, {"output", "sunny"}}}}});
}

std::string stream_request(unsigned short port, const std::string& body,
                           const std::map<std::string, std::string>& headers) {
  std::string out = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n" + body;
}

}  // namespace e2e
