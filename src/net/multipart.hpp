// multipart/form-data request bodies: the boundary from the Content-Type and
// the parts of the body. Part data are views into the body, never copies, so
// an upload is held in memory once.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvg::net {

// The body or a Content-Type does not follow the multipart format; what()
// says what is wrong in a few words ("unterminated part").
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MultipartPart {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // present for a file upload (possibly empty)
  std::string content_type;             // the part's Content-Type; "" when absent
  std::string_view data;                // the part's bytes, a view into the body
};

// A header value such as `form-data; name="file"; filename="a.txt"`: the
// leading token and its parameters (names lower-cased, quoted values unquoted).
struct HeaderParams {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  // The last parameter of that (lower-case) name.
  std::optional<std::string> get(std::string_view name) const;
};
HeaderParams parse_header_params(std::string_view header_value);

// True when the media type of the Content-Type value is multipart/form-data.
bool is_form_data(std::string_view content_type);
// The boundary parameter of a multipart Content-Type; nullopt when it is missing or empty.
std::optional<std::string> multipart_boundary(std::string_view content_type);

inline constexpr std::size_t kMaxMultipartParts = 1000;

// The parts of a body framed by `boundary`, in order. Throws MultipartError
// for a missing opening boundary, a part without a header block or without
// Content-Disposition and field name, a part that never ends, or more than
// `max_parts` parts. The body must outlive the result.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary,
                                           std::size_t max_parts = kMaxMultipartParts);

}  // namespace cvg::net
