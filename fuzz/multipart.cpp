// multipart/form-data: the Content-Type (first line of the input) and the
// body framed by its boundary (the rest).
#include "fuzz_util.hpp"
#include "net/multipart.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::as_text(data, size);
  auto nl = in.find('\n');
  std::string_view content_type = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

  (void)net::is_form_data(content_type);
  auto params = net::parse_header_params(content_type);
  (void)params.get("boundary");
  (void)params.get("filename*");
  auto boundary = net::multipart_boundary(content_type);
  if (!boundary) return 0;
  try {
    auto parts = net::parse_multipart(body, *boundary, 64);
    CVG_FUZZ_CHECK(parts.size() <= 64);
    for (const auto& p : parts) {
      // Part data are views into the body.
      CVG_FUZZ_CHECK(p.data.empty() || (p.data.data() >= body.data() &&
                                        p.data.data() + p.data.size() <= body.data() + body.size()));
    }
  } catch (const net::MultipartError&) {
  }
  return 0;
}
