// URL and query parsing: absolute URLs for the HTTP client, redirect targets
// resolved against them, percent-decoding and query parameters of requests.
// Input: "<url>\0<location>" or just a URL.
#include "fuzz_util.hpp"
#include "net/http.hpp"
#include "net/http_url.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::as_text(data, size);
  auto [url, location] = fuzz::split2(in);
  if (auto u = net::parse_http_url(url)) {
    CVG_FUZZ_CHECK(u->scheme == "http" || u->scheme == "https");
    CVG_FUZZ_CHECK(!u->target.empty() && u->target.front() == '/');
    (void)u->host_header();
    (void)u->authority();
    // The origin the parser gives is itself a URL it accepts.
    auto again = net::parse_http_url(u->origin());
    CVG_FUZZ_CHECK(again.has_value());
  }
  if (auto r = net::resolve_location("https://app.example.test/api/mcp?x=1", in)) (void)net::parse_http_url(*r);
  if (!location.empty()) (void)net::resolve_location(url, location);

  (void)net::percent_decode(in, true);
  (void)net::percent_decode(in, false);
  net::Request req;
  req.query = std::string(in);
  (void)req.query_param("limit");
  (void)req.query_param("after");
  (void)req.query_param("");
  return 0;
}
