#include "net/multipart.hpp"

#include "core/text.hpp"
#include "net/http.hpp"

#include <algorithm>
#include <functional>

namespace cvg::net {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_lwsp(char c) { return c == ' ' || c == '\t'; }

// Reads a quoted string starting at s[i] == '"'; only \" and \\ are escapes,
// so a backslash in a Windows path survives. Leaves i after the closing quote.
std::string read_quoted(std::string_view s, std::size_t& i) {
  std::string out;
  ++i;
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
    out.push_back(s[i++]);
  }
  if (i < s.size()) ++i;  // the closing quote
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// An extended parameter value: charset'language'percent-encoded-bytes.
std::optional<std::string> decode_ext_value(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string bytes = percent_decode(v.substr(q2 + 1), false);
  if (text::iequals_ascii(v.substr(0, q1), "iso-8859-1")) return latin1_to_utf8(bytes);
  return bytes;
}

struct PartHeaders {
  std::optional<std::string> disposition;
  std::string content_type;
};

// "Name: value" lines separated by CRLF; a line that starts with a blank
// continues the previous one.
PartHeaders parse_part_headers(std::string_view block) {
  PartHeaders h;
  std::string* last = nullptr;
  std::string ignored;
  while (!block.empty()) {
    auto eol = block.find(kCrlf);
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    if (is_lwsp(line.front())) {
      if (!last) throw MultipartError("malformed part header");
      last->push_back(' ');
      last->append(text::trim(line));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw MultipartError("malformed part header");
    std::string_view name = text::trim(line.substr(0, colon));
    std::string value(text::trim(line.substr(colon + 1)));
    if (text::iequals_ascii(name, "content-disposition")) {
      h.disposition = std::move(value);
      last = &*h.disposition;
    } else if (text::iequals_ascii(name, "content-type")) {
      h.content_type = std::move(value);
      last = &h.content_type;
    } else {
      ignored.clear();
      last = &ignored;
    }
  }
  return h;
}

MultipartPart make_part(std::string_view raw) {
  // The header block ends at the first empty line; a part that starts with
  // one has no headers at all.
  if (raw.starts_with(kCrlf)) throw MultipartError("part without headers");
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) throw MultipartError("part headers not terminated");
  PartHeaders h = parse_part_headers(raw.substr(0, end));
  if (!h.disposition) throw MultipartError("part without Content-Disposition");
  HeaderParams disp = parse_header_params(*h.disposition);
  auto name = disp.get("name");
  if (!name) throw MultipartError("part without a field name");

  MultipartPart part;
  part.name = std::move(*name);
  if (auto ext = disp.get("filename*")) part.filename = decode_ext_value(*ext);
  if (!part.filename) part.filename = disp.get("filename");
  part.content_type = std::move(h.content_type);
  part.data = raw.substr(end + 4);
  return part;
}

}  // namespace

std::optional<std::string> HeaderParams::get(std::string_view name) const {
  for (auto it = params.rbegin(); it != params.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

HeaderParams parse_header_params(std::string_view s) {
  HeaderParams out;
  std::size_t i = 0;
  auto semi = s.find(';');
  out.value = std::string(text::trim(s.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  while (i < s.size()) {
    while (i < s.size() && (is_lwsp(s[i]) || s[i] == ';')) ++i;
    std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string name = text::lower_ascii(text::trim(s.substr(name_start, i - name_start)));
    if (i >= s.size() || s[i] == ';') continue;  // a parameter without a value is ignored
    ++i;                                          // '='
    while (i < s.size() && is_lwsp(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      value = read_quoted(s, i);
      while (i < s.size() && s[i] != ';') ++i;  // anything after the closing quote
    } else {
      std::size_t v_start = i;
      while (i < s.size() && s[i] != ';') ++i;
      value = std::string(text::trim(s.substr(v_start, i - v_start)));
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

bool is_form_data(std::string_view content_type) {
  return text::iequals_ascii(text::trim(content_type.substr(0, content_type.find(';'))), "multipart/form-data");
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto b = parse_header_params(content_type).get("boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary, std::size_t max_parts) {
  if (boundary.empty()) throw MultipartError("missing boundary");
  // Every delimiter after the first is CRLF "--" boundary; the CRLF belongs to
  // the delimiter, not to the part before it.
  const std::string delimiter = "\r\n--" + std::string(boundary);
  const std::boyer_moore_horspool_searcher search(delimiter.begin(), delimiter.end());
  const std::string_view dash_boundary = std::string_view(delimiter).substr(2);

  // The first delimiter opens the body, possibly after a preamble.
  std::size_t pos;
  if (body.starts_with(dash_boundary)) {
    pos = dash_boundary.size();
  } else {
    auto it = std::search(body.begin(), body.end(), search);
    if (it == body.end()) throw MultipartError("missing boundary");
    pos = static_cast<std::size_t>(it - body.begin()) + delimiter.size();
  }

  // After a delimiter: "--" closes the body; otherwise optional blanks and
  // CRLF start the next part. Returns false for the closing delimiter and
  // nullopt when the text is no delimiter line at all.
  auto after_delimiter = [&](std::size_t& p) -> std::optional<bool> {
    if (body.substr(p, 2) == "--") return false;
    std::size_t q = p;
    while (q < body.size() && is_lwsp(body[q])) ++q;
    if (body.substr(q, 2) != kCrlf) return std::nullopt;
    p = q + 2;
    return true;
  };

  std::vector<MultipartPart> parts;
  auto more = after_delimiter(pos);
  if (!more) throw MultipartError("malformed boundary line");
  while (*more) {
    // Find the delimiter that ends this part: a boundary that is followed by
    // something other than "--" or a line end is part of the data.
    const std::size_t start = pos;
    std::size_t from = start;
    std::size_t end = 0;
    for (;;) {
      auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), search);
      if (it == body.end()) throw MultipartError("unterminated part");
      end = static_cast<std::size_t>(it - body.begin());
      std::size_t next = end + delimiter.size();
      more = after_delimiter(next);
      if (more) {
        pos = next;
        break;
      }
      from = end + 1;
    }
    if (parts.size() == max_parts) throw MultipartError("too many parts");
    parts.push_back(make_part(body.substr(start, end - start)));
  }
  return parts;
}

}  // namespace cvg::net
