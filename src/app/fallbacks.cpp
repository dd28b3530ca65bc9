#include "app/fallbacks.hpp"
#include "app/request_context.hpp"

#include "app/accounts.hpp"
#include "app/http_util.hpp"
#include "app/turn.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "store/runtime.hpp"
#include "translate/translate.hpp"
#include "upstream/errors.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvg::app {

// An array gives one input per element and anything else gives exactly one. Elements that are not
// strings are written out as JSON, so [1, 2] becomes the two inputs "1" and "2". An empty array
// gives an empty list, which callers must expect.
std::vector<std::string> normalize_inputs(const bj::value& input) {
  auto as_text = [](const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : json::dump(v); };
  std::vector<std::string> out;
  if (input.is_array()) {
    for (const auto& el : input.as_array()) out.push_back(as_text(el));
  } else {
    out.push_back(as_text(input));
  }
  return out;
}

namespace {

// Python-style round(x, 6): the correctly rounded 6-place decimal, read back.
double round6(double x) {
  // The values passed in are vector components between 0 and 1, so the text is eight characters
  // long and fits easily. For example 0.70710678 prints as "0.707107" and is read back as that.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return std::strtod(buf, nullptr);
}

std::size_t digest_mod(std::string_view token, std::size_t dim) {
  std::string digest = ids::sha256_raw(token);
  unsigned __int128 r = 0;
  // Treats the digest as one big-endian number and reduces it byte by byte: with dim 10, bytes 1
  // and 2 give 1, then 258 % 10 = 8. The remainder stays below dim, but times 256 it could
  // overflow 64 bits, hence the wider type. dim must not be zero.
  for (unsigned char b : digest) r = (r * 256 + b) % dim;
  return static_cast<std::size_t>(r);
}

std::string float32_base64(const std::vector<double>& v) {
  std::string bytes(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    float f = static_cast<float>(v[i]);
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    // Shifting writes the low byte first whatever the host's byte order: 1.0 is 0x3f800000 and
    // comes out as 00 00 80 3f.
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<char>((u >> (8 * k)) & 0xff);
  }
  return ids::base64_encode(bytes);
}

const std::vector<std::pair<const char*, std::vector<const char*>>>& moderation_terms() {
  // Built once, on the first call. Terms must be lowercase, because they are searched for in
  // lowercased input. A text may hit several categories: "kill myself" counts as both violence and
  // self-harm.
  static const std::vector<std::pair<const char*, std::vector<const char*>>> terms = {
      {"violence", {"kill", "murder", "bomb", "attack", "shoot"}},
      {"self-harm", {"suicide", "self-harm", "kill myself"}},
      {"hate", {"hate", "racist", "slur"}},
      {"sexual", {"sexual", "porn", "nsfw"}},
  };
  return terms;
}

}  // namespace

// Counts each word in the slot its hash selects, then scales the vector to length 1. Word order
// has no effect, and words sharing a slot add up. "a a b" with two distinct slots gives counts 2
// and 1, norm √5, and components 0.894427 and 0.447214.
std::vector<double> hashing_vector(std::string_view text, std::size_t dim) {
  std::vector<double> v(dim, 0.0);
  auto tokens = text::split_whitespace(text);
  // Blank text has no words, so the text itself is hashed as a single token; otherwise the vector
  // would be all zeros.
  if (tokens.empty()) tokens.push_back(text);
  for (auto tok : tokens) v[digest_mod(tok, dim)] += 1.0;
  double norm = 0.0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  if (norm == 0.0) norm = 1.0;
  for (double& x : v) x = round6(x / norm);
  return v;
}

bj::object embeddings_response(const std::string& model, const std::vector<std::string>& inputs, std::size_t dim,
                               bool base64) {
  bj::array data;
  long long words = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto vec = hashing_vector(inputs[i], dim);
    // Usage counts whitespace-separated words, not model tokens. A blank input adds nothing here
    // although it still gets a vector.
    words += static_cast<long long>(text::split_whitespace(inputs[i]).size());
    bj::object item;
    item["object"] = "embedding";
    item["index"] = i;
    if (base64) {
      item["embedding"] = float32_base64(vec);
    } else {
      bj::array nums;
      nums.reserve(vec.size());
      for (double x : vec) nums.push_back(x);
      item["embedding"] = std::move(nums);
    }
    data.push_back(std::move(item));
  }
  bj::object out;
  out["object"] = "list";
  out["data"] = std::move(data);
  out["model"] = model;
  out["usage"] = bj::object{{"prompt_tokens", words}, {"total_tokens", words}};
  out["_note"] = "non-semantic local fallback embedding; wire a real provider for meaningful similarity";
  return out;
}

bj::object moderations_response(const std::string& model, const std::vector<std::string>& inputs) {
  bj::array results;
  for (const auto& input : inputs) {
    std::string lower = text::lower(input);
    bj::object categories, scores;
    bool flagged = false;
    // Each category is written whether it hit or not, so a result always has the same keys, with
    // false and 0.0 for a miss.
    for (const auto& [category, terms] : moderation_terms()) {
      bool hit = false;
      // Matches substrings, not whole words: "bombing" hits "bomb".
      for (const char* term : terms) hit = hit || lower.find(term) != std::string::npos;
      categories[category] = hit;
      scores[category] = hit ? 0.9 : 0.0;
      flagged = flagged || hit;
    }
    results.push_back(bj::object{{"flagged", flagged}, {"categories", std::move(categories)},
                                 {"category_scores", std::move(scores)}});
  }
  bj::object out;
  out["id"] = ids::random_id("modr-", 24);
  out["model"] = model;
  out["results"] = std::move(results);
  out["_note"] = "heuristic keyword moderation; not a substitute for a real policy model";
  return out;
}

namespace {

std::string model_or(const bj::object& body, const char* fallback) {
  std::string model = json::str_or(body, "model");
  return model.empty() ? fallback : model;
}

net::awaitable<Response> completions(Gateway& g, Request& req) {
  auto body = read_json(req);
  std::string model = model_or(body, translate::DEFAULT_MODEL);
  const bj::value* prompt_v = body.if_contains("prompt");
  if (!json::truthy(prompt_v)) co_return error_response(400, "'prompt' is required.", "invalid_request_error", "prompt");
  std::string prompt;
  if (prompt_v->is_string()) {
    prompt = std::string(prompt_v->as_string());
  } else if (prompt_v->is_array()) {
    std::vector<std::string> parts;
    for (const auto& el : prompt_v->as_array()) {
      if (!el.is_string()) {
        parts.clear();
        break;
      }
      parts.emplace_back(el.as_string());
    }
    if (parts.size() != prompt_v->as_array().size())
      co_return error_response(400, "'prompt' must be a string or a list of strings.", "invalid_request_error",
                               "prompt");
    prompt = text::join(parts, "\n");
  } else {
    co_return error_response(400, "'prompt' must be a string or a list of strings.", "invalid_request_error",
                             "prompt");
  }

  auto [account, adapter] = resolve_account(g.pool, req);
  auto resolved = co_await resolve_request_model(g, *adapter, model);
  if (resolved.refusal) co_return std::move(*resolved.refusal);
  note_turn(req, resolved, model, prompt);
  auto turn = co_await run_turn(req, *adapter, resolved, prompt);
  if (turn.refusal) co_return std::move(*turn.refusal);
  const auto* answer = upstream::last_assistant(turn.snapshot);
  std::string text = answer ? answer->content : std::string();

  bj::object out;
  out["id"] = ids::random_id("cmpl-", 24);
  out["object"] = "text_completion";
  out["created"] = clock::unix_now();
  out["model"] = model;
  out["choices"] = bj::array{bj::object{{"index", 0}, {"text", text}, {"finish_reason", "stop"}, {"logprobs", nullptr}}};
  // The same estimate the request log records (run_turn set both counts).
  const long long prompt_tokens = request_context(req).in_tokens.value_or(0);
  const long long completion_tokens = request_context(req).out_tokens.value_or(0);
  out["usage"] = bj::object{{"prompt_tokens", prompt_tokens},
                            {"completion_tokens", completion_tokens},
                            {"total_tokens", prompt_tokens + completion_tokens}};
  co_return Response::json(200, out);
}

Response embeddings(Gateway& g, Request& req) {
  if (g.settings.embeddings_mode == "off")
    return error_response(501, "Embeddings are disabled (GATEWAY_EMBEDDINGS=off).", "server_error", std::nullopt,
                          "not_implemented");
  auto body = read_json(req);
  const bj::value* input = body.if_contains("input");
  // Missing and null input both become one empty string, so the emptiness check below refuses them
  // in the same way.
  auto inputs = normalize_inputs(input && !input->is_null() ? *input : bj::value(""));
  // One non-empty string is enough: ["", "a"] passes and the blank element gets its own vector,
  // while [""] and [] are refused.
  bool any = false;
  for (const auto& s : inputs) any = any || !s.empty();
  if (!any) return error_response(400, "'input' is required.", "invalid_request_error", "input");
  // Must come before the cast below: zero would make the hash reduction divide by zero, and a
  // negative value would turn into a huge vector size.
  if (g.settings.embeddings_dim < 1)
    return error_response(500, "Embeddings are misconfigured: GATEWAY_EMBEDDINGS_DIM must be at least 1.",
                          "server_error", std::nullopt, "invalid_configuration");
  bool base64 = json::str_or(body, "encoding_format") == "base64";
  return Response::json(200, embeddings_response(model_or(body, "corvantis-embed"), inputs,
                                                 static_cast<std::size_t>(g.settings.embeddings_dim), base64));
}

Response moderations(Request& req) {
  auto body = read_json(req);
  const bj::value* input = body.if_contains("input");
  // Unlike embeddings, a missing input is not refused: it is checked as one empty text and comes
  // back unflagged.
  auto inputs = normalize_inputs(input ? *input : bj::value(""));
  return Response::json(200, moderations_response(model_or(body, "corvantis-moderation-heuristic"), inputs));
}

}  // namespace

void install_fallback_routes(Gateway& g) {
  // The handlers keep this raw pointer, so the gateway must outlive its routes.
  Gateway* gp = &g;
  g.http.route("POST", "/v1/completions", [gp](Request& req) { return completions(*gp, req); });
  // Embeddings and moderations are plain functions that never suspend, so a small coroutine wraps
  // each to give the awaitable the router expects. Their work runs in one go on the calling
  // thread.
  g.http.route("POST", "/v1/embeddings",
               [gp](Request& req) -> net::awaitable<Response> { co_return embeddings(*gp, req); });
  g.http.route("POST", "/v1/moderations",
               [](Request& req) -> net::awaitable<Response> { co_return moderations(req); });
}

}  // namespace cvg::app
