// Emulated chat streaming: piece cutting, diffing polls, the buffered tool
// stream, the opening phase with heartbeats and its failures.
#include "app/chat_stream.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/gateway_loop.hpp"
#include "upstream/scripted_adapter.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

using namespace cvg;
using namespace cvg::app;
using namespace cvg::upstream::testing;
using cvg::testing::run_gateway_loop;
namespace asio = boost::asio;

namespace {

class Collect : public net::EventSink {
 public:
  net::awaitable<void> write(std::string data) override {
    events.push_back(std::move(data));
    co_return;
  }
  std::vector<std::string> events;

  // A compact description of each event: "role", "text:<t>", "finish:<r>",
  // "tools:<n>", "ping", "done", "error:<code>".
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e == ": ping\n\n") {
        out.push_back("ping");
        continue;
      }
      if (e == "data: [DONE]\n\n") {
        out.push_back("done");
        continue;
      }
      auto v = json::parse(std::string_view(e).substr(6));
      if (v.as_object().contains("error")) {
        out.push_back("error:" + std::string(v.at("error").at("code").as_string()));
        continue;
      }
      if (v.at("choices").as_array().empty()) {
        const auto& u = v.at("usage");
        out.push_back("usage:" + json::dump(u.at("prompt_tokens")) + "+" + json::dump(u.at("completion_tokens")) + "=" +
                      json::dump(u.at("total_tokens")));
        continue;
      }
      const auto& choice = v.at("choices").at(0);
      const auto& delta = choice.at("delta").as_object();
      if (delta.contains("role")) out.push_back("role");
      else if (delta.contains("tool_calls")) out.push_back("tools:" + std::to_string(delta.at("tool_calls").as_array().size()));
      else if (delta.contains("content")) out.push_back("text:" + std::string(delta.at("content").as_string()));
      if (!choice.at("finish_reason").is_null())
        out.push_back("finish:" + std::string(choice.at("finish_reason").as_string()));
    }
    return out;
  }
};

using V = std::vector<std::string>;

ChatStreamParams params(std::shared_ptr<ScriptedAdapter> a) {
  ChatStreamParams p;
  p.adapter = a;
  p.model = "m";
  p.agent_id = "agent";
  p.poll_interval = 0.001;
  p.timeout = 30;
  return p;
}

OpenTurn create_on(std::shared_ptr<ScriptedAdapter> a) {
  return [a]() -> net::awaitable<std::string> { co_return co_await a->create_thread_with("agent", "hi", {}); };
}

}  // namespace

TEST(SmoothPieces, CutsAtBlanksAndJoinsBack) {
  struct Case {
    std::string text;
    long long size;
    V pieces;
  };
  const Case cases[] = {
      {"aaaa bbbb cccc", 6, {"aaaa ", "bbbb ", "cccc"}},
      {"abcd efgh", 4, {"abcd ", "efgh"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"short", 24, {"short"}},
      {"anything", 0, {"anything"}},
      {"", 4, {}},
      {"ééé ééé ééé", 4, {"ééé ", "ééé ", "ééé"}},  // characters, not bytes
  };
  for (const auto& c : cases) {
    auto got = smooth_pieces(c.text, c.size);
    EXPECT_EQ(got, c.pieces) << c.text;
    std::string joined;
    for (const auto& p : got) joined += p;
    EXPECT_EQ(joined, c.text);
  }
}

// The cutting rule spelled out character by character, as a reference for
// long texts: pieces of `size` characters, ending after the last blank within
// reach.
V reference_pieces(std::string_view text, std::size_t size) {
  std::vector<std::string> chars;
  for (std::size_t b = 0; b < text.size();) {
    const std::size_t len = text::char_length_at(text, b);
    chars.emplace_back(text.substr(b, len));
    b += len;
  }
  V out;
  if (chars.size() <= size) {
    if (!text.empty()) out.emplace_back(text);
    return out;
  }
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t j = std::min(i + size, chars.size());
    if (j < chars.size()) {
      for (std::size_t k = j; k > i; --k) {
        if (chars[k] == " ") {
          j = k + 1;
          break;
        }
      }
    }
    std::string piece;
    for (std::size_t k = i; k < j; ++k) piece += chars[k];
    out.push_back(std::move(piece));
    i = j;
  }
  return out;
}

TEST(SmoothPieces, LongMultiByteTextCutsAsCharacterByCharacter) {
  // Vietnamese words, a CJK run, an emoji, a stray invalid byte and long
  // unbroken words, repeated to some 200k characters.
  const std::string unit =
      "Tài liệu hướng dẫn sử dụng đại lý  \xE6\x96\x87\xE6\xA1\xA3\xE6\x96\x87\xE6\xA1\xA3 "
      "\xF0\x9F\x98\x80 \xFF x " + std::string(40, 'w') + " ";
  std::string text;
  while (text::char_count(text) < 200000) text += unit;
  for (long long size : {1LL, 7LL, 24LL, 100LL}) {
    const V got = smooth_pieces(text, size);
    EXPECT_EQ(got, reference_pieces(text, static_cast<std::size_t>(size))) << size;
  }
}

TEST(SmoothedStream, DiffsSuccessivePolls) {
  struct Case {
    V texts;  // what successive polls show; the last one ends the run
    V expect;
  };
  const Case cases[] = {
      {{"Hel", "Hello"}, {"role", "text:Hel", "text:lo", "finish:stop", "done"}},
      {{"abc", "xyz"}, {"role", "text:abc", "text:xyz", "finish:stop", "done"}},
      {{"", "same", "same"}, {"role", "text:same", "finish:stop", "done"}},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedAdapter>();
    auto texts = c.texts;
    a->script = [texts](int i) {
      bool last = i + 1 >= static_cast<int>(texts.size());
      return snapshot(!last, {msg("user", "hi"), msg("assistant", texts[std::min<std::size_t>(i, texts.size() - 1)])});
    };
    Collect sink;
    run_gateway_loop(chat_completion_stream(sink, params(a), create_on(a)));
    EXPECT_EQ(sink.summary(), c.expect) << c.texts[0];
  }
}

TEST(SmoothedStream, SmoothingCutsABlockIntoPieces) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int) { return snapshot(false, {msg("assistant", "aaaa bbbb cccc")}); };
  auto p = params(a);
  p.smooth_ms = 1;
  p.smooth_chunk = 6;
  Collect sink;
  run_gateway_loop(chat_completion_stream(sink, p, create_on(a)));
  EXPECT_EQ(sink.summary(), (V{"role", "text:aaaa ", "text:bbbb ", "text:cccc", "finish:stop", "done"}));
  // Every chunk shares one identity and is written ASCII-escaped with spaced separators.
  auto first = json::parse(std::string_view(sink.events[0]).substr(6));
  auto last = json::parse(std::string_view(sink.events[4]).substr(6));
  EXPECT_EQ(first.at("id"), last.at("id"));
  EXPECT_EQ(sink.events[0].rfind("data: {\"id\": \"chatcmpl-", 0), 0u) << sink.events[0];
}

TEST(SmoothedStream, TimeOutAndPollFailure) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int) { return snapshot(true, {}); };
  auto p = params(a);
  p.timeout = 0.02;
  Collect timed;
  run_gateway_loop(chat_completion_stream(timed, p, create_on(a)));
  EXPECT_EQ(timed.summary(), (V{"role", "text:\n[stream timed out]", "finish:length", "done"}));
  EXPECT_EQ(a->resets, 0);

  auto b = std::make_shared<ScriptedAdapter>();
  b->script = [](int i) -> upstream::ThreadSnapshot {
    if (i == 0) return snapshot(true, {msg("assistant", "partial")});
    throw std::runtime_error("boom");
  };
  Collect failed;
  run_gateway_loop(chat_completion_stream(failed, params(b), create_on(b)));
  EXPECT_EQ(failed.summary(), (V{"role", "text:partial", "error:upstream_error"}));
  EXPECT_NE(failed.events.back().find("Upstream error: boom"), std::string::npos) << failed.events.back();

  // A poll failure of the transient kind is skipped; the stream goes on.
  auto c = std::make_shared<ScriptedAdapter>();
  c->script = [](int i) -> upstream::ThreadSnapshot {
    if (i == 0) return snapshot(true, {msg("assistant", "partial")});
    if (i == 1) throw FlakyPoll("connection reset");
    return snapshot(false, {msg("assistant", "partial answer")});
  };
  Collect resumed;
  run_gateway_loop(chat_completion_stream(resumed, params(c), create_on(c)));
  EXPECT_EQ(resumed.summary(), (V{"role", "text:partial", "text: answer", "finish:stop", "done"}));
  EXPECT_EQ(c->polls, 3);
}

TEST(ToolStream, CallsTextAndEmptyReplies) {
  tools::ToolNames names{"get_weather", "search"};
  struct Case {
    std::string reply;
    V expect;
  };
  const Case cases[] = {
      {R"({"name": "get_weather", "arguments": {"city": "Hà Nội"}}
{"name": "search", "arguments": {"q": "x"}})",
       {"role", "tools:2", "finish:tool_calls", "done"}},
      {"Let me check. {\"name\": \"search\", \"arguments\": {}}", {"role", "text:Let me check.", "tools:1", "finish:tool_calls", "done"}},
      {"No tools needed.", {"role", "text:No tools needed.", "finish:stop", "done"}},
      {"", {"role", "finish:stop", "done"}},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedAdapter>();
    auto reply = c.reply;
    a->script = [reply](int) { return snapshot(false, {msg("user", "hi"), msg("assistant", reply)}); };
    Collect sink;
    run_gateway_loop(chat_stream_with_tools(sink, params(a), names, create_on(a)));
    EXPECT_EQ(sink.summary(), c.expect) << c.reply;
    if (c.expect[1] == "tools:2") {
      auto ev = json::parse(std::string_view(sink.events[1]).substr(6));
      const auto& calls = ev.at("choices").at(0).at("delta").at("tool_calls").as_array();
      EXPECT_EQ(calls[0].at("index"), 0);
      EXPECT_EQ(calls[1].at("index"), 1);
      EXPECT_EQ(calls[0].at("function").at("arguments"), "{\"city\": \"Hà Nội\"}");
      // Non-ASCII goes out escaped.
      EXPECT_NE(sink.events[1].find("H\\u00e0 N\\u1ed9i"), std::string::npos) << sink.events[1];
    }
  }
}

TEST(ChatStreams, HeartbeatsWhileTheAgentWorksWithoutText) {
  // Both streams keep a quiet connection alive while the turn runs: pings at
  // the heartbeat interval of the adapter's (virtual) clock, none once the
  // text flows, and the turn's answer at the end.
  for (bool tools : {false, true}) {
    auto a = std::make_shared<ScriptedAdapter>();
    a->script = [](int i) {
      if (i < 25) return snapshot(true, {msg("user", "hi")});
      return snapshot(false, {msg("user", "hi"), msg("assistant", "ok")});
    };
    auto p = params(a);
    p.poll_interval = 1.0;
    p.heartbeat = 10.0;
    Collect sink;
    if (tools) {
      run_gateway_loop(chat_stream_with_tools(sink, p, tools::ToolNames{"search"}, create_on(a)));
    } else {
      run_gateway_loop(chat_completion_stream(sink, p, create_on(a)));
    }
    auto s = sink.summary();
    EXPECT_EQ(std::count(s.begin(), s.end(), "ping"), 2) << tools;
    EXPECT_EQ(V(s.end() - 3, s.end()), (V{"text:ok", "finish:stop", "done"})) << tools;
  }
}

TEST(ChatStreams, UsageIsCountedAndSentLastWhenAskedFor) {
  // 9 bytes of text, and a call whose name and arguments are 10 + 15 bytes.
  struct Case {
    bool tools;
    bool include_usage;
    std::string reply;
    V tail;
    long long completion;
  };
  const Case cases[] = {
      {false, true, "Hello the", {"text:Hello the", "finish:stop", "usage:7+3=10", "done"}, 3},
      {false, false, "Hello the", {"text:Hello the", "finish:stop", "done"}, 3},
      {true, true, R"({"name": "get_weather", "arguments": {"city": "Hanoi"}})",
       {"tools:1", "finish:tool_calls", "usage:7+7=14", "done"}, 7},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedAdapter>();
    auto reply = c.reply;
    a->script = [reply](int) { return snapshot(false, {msg("user", "hi"), msg("assistant", reply)}); };
    auto p = params(a);
    p.prompt_tokens = 7;
    p.include_usage = c.include_usage;
    p.completion_tokens = std::make_shared<long long>(-1);
    Collect sink;
    if (c.tools) {
      run_gateway_loop(chat_stream_with_tools(sink, p, tools::ToolNames{"get_weather"}, create_on(a)));
    } else {
      run_gateway_loop(chat_completion_stream(sink, p, create_on(a)));
    }
    auto s = sink.summary();
    ASSERT_GE(s.size(), c.tail.size());
    EXPECT_EQ(V(s.end() - static_cast<long>(c.tail.size()), s.end()), c.tail) << c.reply;
    EXPECT_EQ(*p.completion_tokens, c.completion) << c.reply;
  }
}

TEST(StreamOpening, FailureEndsTheStreamWithoutAThread) {
  auto a = std::make_shared<ScriptedAdapter>();
  OpenTurn failing = [a]() -> net::awaitable<std::string> {
    throw std::runtime_error("Attachment upload failed (1/1): boom");
    co_return co_await a->create_thread_with("agent", "hi", {});
  };
  Collect sink;
  run_gateway_loop(chat_completion_stream(sink, params(a), failing));
  EXPECT_EQ(sink.summary(),
            (V{"role", "text:\n[upstream error opening turn: Attachment upload failed (1/1): boom]", "finish:stop", "done"}));
  EXPECT_TRUE(a->created_with.empty());
  EXPECT_EQ(a->polls, 0);
}

TEST(StreamOpening, HeartbeatsWhileTheOpeningRuns) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int) { return snapshot(false, {msg("assistant", "ok")}); };
  OpenTurn slow = [a]() -> net::awaitable<std::string> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return co_await a->create_thread_with("agent", "hi", {});
  };
  auto p = params(a);
  p.heartbeat = 0.05;
  Collect sink;
  run_gateway_loop(chat_completion_stream(sink, p, slow));
  auto s = sink.summary();
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(s.front(), "role");
  auto pings = std::count(s.begin(), s.end(), "ping");
  EXPECT_GE(pings, 2);
  // Heartbeats come only before the first text.
  auto first_text = std::find(s.begin(), s.end(), "text:ok");
  EXPECT_EQ(std::count(first_text, s.end(), "ping"), 0);
}

TEST(StreamOpening, CancellingTheStreamCancelsTheOpeningTask) {
  using namespace asio::experimental::awaitable_operators;
  auto a = std::make_shared<ScriptedAdapter>();
  auto opening_ended = std::make_shared<bool>(false);
  OpenTurn never = [a, opening_ended]() -> net::awaitable<std::string> {
    struct Guard {
      std::shared_ptr<bool> flag;
      ~Guard() { *flag = true; }
    } guard{opening_ended};
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::string("thr_never");
  };
  Collect sink;
  auto client_leaves = []() -> net::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await t.async_wait(asio::use_awaitable);
  };
  auto race = [&]() -> net::awaitable<void> {
    co_await (chat_completion_stream(sink, params(a), never) || client_leaves());
  };
  run_gateway_loop(race());
  EXPECT_TRUE(*opening_ended);
  EXPECT_TRUE(a->created_with.empty());
  EXPECT_EQ(sink.summary(), (V{"role"}));
}
