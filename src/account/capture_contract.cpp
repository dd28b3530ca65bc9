#include "account/capture_contract.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace cvg::account {

namespace {

constexpr std::size_t kMaxFields = 20;
constexpr std::size_t kMaxFilenames = 10;
constexpr std::size_t kMaxIds = 20;
constexpr const char* kMessageKeys[] = {"message", "content", "text", "prompt", "parts", "input"};
constexpr const char* kIdKeys[] = {"id", "fileId", "file_id", "attachmentId", "uploadId", "key"};
constexpr const char* kUploadWords[] = {"file", "files", "upload", "attachment", "attachments", "media", "blob"};

bool blob_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("+/=_,:;-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Letters, digits and underscore; bytes of non-ASCII characters count as
// letters, as they do in a Unicode-aware word boundary.
bool word_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Every value of `attr="…"` in the raw bytes (1 to `max_len` bytes other than
// a double quote), left to right without overlaps, at most `limit`.
std::vector<std::string> quoted_values(std::string_view raw, std::string_view attr, std::size_t max_len,
                                       std::size_t limit) {
  std::vector<std::string> out;
  const std::string opener = std::string(attr) + "=\"";
  std::size_t pos = 0;
  while (out.size() < limit) {
    std::size_t at = raw.find(opener, pos);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + opener.size();
    std::size_t end = start;
    while (end < raw.size() && raw[end] != '"' && end - start <= max_len) ++end;
    const std::size_t len = end - start;
    if (end < raw.size() && raw[end] == '"' && len >= 1 && len <= max_len) {
      out.push_back(text::to_valid_utf8(raw.substr(start, len)));
      pos = end + 1;
    } else {
      pos = at + 1;
    }
  }
  return out;
}

json::array string_array(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.push_back(json::value(s));
  return a;
}

std::string header(const json::object& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name) && v.is_string()) return std::string(v.as_string());
  return {};
}

// A bounded body getter: any failure counts as no body.
std::optional<std::string> body_or_none(const std::function<std::optional<std::string>()>& get) {
  if (!get) return std::nullopt;
  try {
    return get();
  } catch (...) {
    return std::nullopt;
  }
}

// A path segment that names files or uploads: "/" then one of the words,
// an optional "s", and a word boundary, letters compared without case.
bool upload_path(std::string_view path) {
  const std::string lower = text::lower_ascii(path);
  for (std::size_t i = lower.find('/'); i != std::string::npos; i = lower.find('/', i + 1)) {
    const std::string_view rest = std::string_view(lower).substr(i + 1);
    for (const char* w : kUploadWords) {
      const std::string_view word = w;
      if (!rest.starts_with(word)) continue;
      std::size_t j = word.size();
      auto boundary = [&](std::size_t k) { return k == rest.size() || !word_byte(static_cast<unsigned char>(rest[k])); };
      if (j < rest.size() && rest[j] == 's' && boundary(j + 1)) return true;
      if (boundary(j)) return true;
    }
  }
  return false;
}

bool is_multipart_summary(const json::value* body) {
  return body && body->is_object() && json::str_or(*body, "kind") == "multipart";
}

std::string python_list(const json::value* v) {
  std::vector<std::string> parts;
  if (v && v->is_array())
    for (const auto& e : v->as_array()) parts.push_back("'" + (e.is_string() ? std::string(e.as_string()) : json::dump(e)) + "'");
  return "[" + text::join(parts, ", ") + "]";
}

std::string int_list(const json::value* v) {
  std::vector<std::string> parts;
  if (v && v->is_array())
    for (const auto& e : v->as_array()) parts.push_back(json::dump(e));
  return "[" + text::join(parts, ", ") + "]";
}

std::string shown(const json::value* v) {
  if (!v || v->is_null()) return "None";
  if (v->is_string()) return std::string(v->as_string());
  return json::dump(*v);
}

bool base64url_part(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

const char* const kSecretWords[] = {"pass", "token", "secret", "auth", "session", "cookie", "key"};
const std::string kRedactedJwt = "<redacted JWT>";

// Walks the records for values redacted under a name, noting the names.
void note_redacted(const json::value& v, const std::string& name, std::set<std::string>& out) {
  if (v.is_string()) {
    const std::string_view s = v.as_string();
    if (s == kRedacted) out.insert(name);
    if (s == kRedactedJwt) out.insert("JWT");
    // A body kept as text: JSON written back, or a form.
    if (s.find(kRedacted) != std::string_view::npos || s.find(kRedactedJwt) != std::string_view::npos) {
      if (auto parsed = json::try_parse(s)) {
        note_redacted(*parsed, name, out);
      } else {
        for (const auto& pair : text::split(s, '&')) {
          const auto eq = pair.find('=');
          if (eq == std::string::npos) continue;
          const std::string value = pair.substr(eq + 1);
          if (value == kRedacted) out.insert(pair.substr(0, eq));
          if (value == kRedactedJwt) out.insert("JWT");
        }
      }
    }
  } else if (v.is_object()) {
    for (const auto& [k, member] : v.as_object()) note_redacted(member, std::string(k), out);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) note_redacted(e, name, out);
  }
}

}  // namespace

bool secret_name(std::string_view name) {
  const std::string lower = text::lower_ascii(name);
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](const char* w) { return lower.find(w) != std::string::npos; });
}

bool jwt_shaped(std::string_view s) {
  if (!s.starts_with("eyJ") || s.size() < 20) return false;
  const auto first = s.find('.');
  const auto second = first == std::string_view::npos ? first : s.find('.', first + 1);
  if (second == std::string_view::npos || s.find('.', second + 1) != std::string_view::npos) return false;
  return base64url_part(s.substr(0, first)) && base64url_part(s.substr(first + 1, second - first - 1)) &&
         base64url_part(s.substr(second + 1));
}

std::string redact_pairs(std::string_view pairs) {
  std::vector<std::string> out;
  for (auto& pair : text::split(pairs, '&')) {
    const auto eq = pair.find('=');
    if (eq != std::string::npos) {
      const std::string name = pair.substr(0, eq);
      const std::string value = pair.substr(eq + 1);
      if (!value.empty() && secret_name(name)) pair = name + "=" + kRedacted;
      else if (jwt_shaped(value)) pair = name + "=" + kRedactedJwt;
    }
    out.push_back(std::move(pair));
  }
  return text::join(out, "&");
}

json::value redact_json(const json::value& v) {
  if (v.is_string()) {
    const std::string_view s = v.as_string();
    if (jwt_shaped(s)) return json::value(kRedactedJwt);
    const std::size_t n = text::char_count(s);
    if (s.starts_with("data:") && n > kDataUriThreshold) {
      const std::string_view head = s.substr(0, std::min(s.find(','), s.size()));
      return json::value("<" + std::string(head) + " elided, " + std::to_string(n) + " chars>");
    }
    if (n > kBlobThreshold && std::all_of(s.begin(), s.end(), [](char c) { return blob_char(static_cast<unsigned char>(c)); }))
      return json::value("<elided blob, " + std::to_string(n) + " chars>");
    return v;
  }
  if (v.is_object()) {
    json::object out;
    for (const auto& [k, member] : v.as_object()) {
      // Secrets are texts: counts such as max_tokens stay.
      const bool secret = secret_name(k) && member.is_string() && !member.as_string().empty();
      out[k] = secret ? json::value(kRedacted) : redact_json(member);
    }
    return out;
  }
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.as_array()) out.push_back(redact_json(e));
    return out;
  }
  return v;
}

json::value redact_body(const std::optional<std::string>& bytes, std::string_view content_type) {
  if (!bytes) return nullptr;
  const std::string& raw = *bytes;
  if (text::lower_ascii(content_type).find("multipart/") != std::string::npos) {
    json::object summary;
    summary["kind"] = "multipart";
    summary["content_type"] = text::to_valid_utf8(content_type);
    summary["bytes"] = static_cast<std::int64_t>(raw.size());
    summary["fields"] = string_array(quoted_values(raw, "name", 80, kMaxFields));
    summary["filenames"] = string_array(quoted_values(raw, "filename", 120, kMaxFilenames));
    return summary;
  }
  const std::string body = text::to_valid_utf8(raw);
  if (text::lower_ascii(content_type).find("x-www-form-urlencoded") != std::string::npos) {
    const std::string form = redact_pairs(body);
    return json::value(std::string(text::head_chars(form, kBodyCap)));
  }
  if (content_type.find("json") != std::string_view::npos || body.starts_with("{") || body.starts_with("[")) {
    if (auto parsed = json::try_parse(body)) {
      const std::string written = json::dump(redact_json(*parsed), json::kSpaced);
      return json::value(std::string(text::head_chars(written, kBodyCap)));
    }
  }
  const std::size_t n = text::char_count(body);
  if (n > kBodyCap)
    return json::value(std::string(text::head_chars(body, kBodyCap)) + "… <truncated, " + std::to_string(n) +
                       " chars total>");
  return json::value(body);
}

std::vector<std::string> find_ids(const json::value& resp_body) {
  std::vector<std::string> ids;
  if (!resp_body.is_string()) return ids;
  const std::string_view s = resp_body.as_string();
  std::size_t pos = 0;
  while (ids.size() < kMaxIds) {
    const std::size_t q = s.find('"', pos);
    if (q == std::string_view::npos) break;
    bool matched = false;
    for (const char* k : kIdKeys) {
      const std::string_view key = k;
      std::size_t i = q + 1;
      if (s.substr(i, key.size()) != key || i + key.size() >= s.size() || s[i + key.size()] != '"') continue;
      i += key.size() + 1;
      while (i < s.size() && ascii_space(s[i])) ++i;
      if (i >= s.size() || s[i] != ':') continue;
      ++i;
      while (i < s.size() && ascii_space(s[i])) ++i;
      if (i >= s.size() || s[i] != '"') continue;
      const std::size_t start = ++i;
      std::size_t chars = 0;
      while (i < s.size() && s[i] != '"' && chars <= 64) {
        i += text::char_length_at(s, i);
        ++chars;
      }
      if (i < s.size() && s[i] == '"' && chars >= 8 && chars <= 64 && s.substr(start, i - start) != kRedacted) {
        ids.emplace_back(s.substr(start, i - start));
        pos = i + 1;
        matched = true;
        break;
      }
    }
    if (!matched) pos = q + 1;
  }
  return ids;
}

std::optional<json::object> record_of(const browser::ResponseInfo& response, std::string_view issuer) {
  const std::size_t slashes = issuer.find("//");
  const std::string_view host_part = slashes == std::string_view::npos ? issuer : issuer.substr(slashes + 2);
  const std::string_view url = response.url;
  if (url.find("/api/") == std::string_view::npos || url.find(host_part) == std::string_view::npos) return std::nullopt;

  const auto req_bytes = body_or_none(response.request_body);
  const auto resp_bytes = body_or_none(response.response_body);

  // "/" and everything after the first "/" that follows the host.
  std::string_view rest = url;
  for (int cut = 0; cut < 3; ++cut) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      rest = url;  // no path: the whole text stands, as a plain split would leave it
      break;
    }
    rest = rest.substr(slash + 1);
  }
  const std::string full = "/" + std::string(rest);
  const std::size_t qmark = full.find('?');
  const std::string req_type = header(response.request_headers, "content-type");
  const std::string resp_type = header(response.response_headers, "content-type");

  json::object rec;
  rec["ts"] = response.ts;
  rec["method"] = response.method;
  rec["path"] = full.substr(0, qmark);
  rec["query"] = qmark == std::string::npos ? std::string() : redact_pairs(full.substr(qmark + 1));
  rec["req_content_type"] = req_type;
  rec["req_body"] = redact_body(req_bytes, req_type);
  rec["status"] = response.status;
  rec["resp_content_type"] = resp_type;
  rec["resp_body"] = redact_body(resp_bytes, resp_type);
  return rec;
}

void set_response_body(json::object& record, const std::optional<std::string>& bytes) {
  const json::value* type = record.if_contains("resp_content_type");
  const std::string content_type = type && type->is_string() ? std::string(type->as_string()) : std::string();
  record["resp_body"] = redact_body(bytes, content_type);
}

json::object classify_records(const json::array& records) {
  json::array uploads, sends, other;
  std::vector<std::pair<std::string, std::int64_t>> noted;  // id -> upload record, in noting order
  std::set<std::string> seen_ids;
  std::vector<bool> is_upload(records.size(), false);

  for (std::size_t i = 0; i < records.size(); ++i) {
    const json::value& r = records[i];
    const json::value* body = json::member(r, "req_body");
    const std::string method = json::str_or(r, "method");
    const bool upload = is_multipart_summary(body) ||
                        ((method == "POST" || method == "PUT") && upload_path(json::str_or(r, "path")));
    if (!upload) continue;
    is_upload[i] = true;
    uploads.push_back(static_cast<std::int64_t>(i));
    const json::value* resp = json::member(r, "resp_body");
    for (auto& id : find_ids(resp ? *resp : json::value(nullptr)))
      if (seen_ids.insert(id).second) noted.emplace_back(id, static_cast<std::int64_t>(i));
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    if (is_upload[i]) continue;
    const json::value& r = records[i];
    const std::string method = json::str_or(r, "method");
    if (method != "POST" && method != "PUT" && method != "PATCH") {
      other.push_back(static_cast<std::int64_t>(i));
      continue;
    }
    const json::value* body = json::member(r, "req_body");
    std::string text;
    const bool has_text = body && !body->is_null();
    if (has_text) text = body->is_string() ? std::string(body->as_string()) : json::dump(*body, json::kSpaced);
    bool send = false;
    if (has_text)
      for (const char* k : kMessageKeys) send = send || text.find("\"" + std::string(k) + "\"") != std::string::npos;
    json::array linked_ids;
    std::set<std::int64_t> linked_records;
    if (has_text) {
      for (const auto& [id, index] : noted) {
        if (text.find(id) == std::string::npos) continue;
        linked_ids.push_back(json::value(id));
        linked_records.insert(index);
      }
    }
    if (!send && linked_ids.empty()) {
      other.push_back(static_cast<std::int64_t>(i));
      continue;
    }
    json::object candidate;
    candidate["index"] = static_cast<std::int64_t>(i);
    candidate["linked_upload_ids"] = std::move(linked_ids);
    json::array recs;
    for (auto idx : linked_records) recs.push_back(idx);
    candidate["linked_upload_records"] = std::move(recs);
    sends.push_back(std::move(candidate));
  }

  json::object out;
  out["upload_candidates"] = std::move(uploads);
  out["send_candidates"] = std::move(sends);
  out["other"] = std::move(other);
  return out;
}

json::object assemble_contract(std::int64_t captured_at, std::string_view issuer, json::array records) {
  json::object classification = classify_records(records);
  json::object c;
  c["captured_at"] = captured_at;
  c["issuer"] = issuer;
  c["note"] = CONTRACT_NOTE;
  c["records"] = std::move(records);
  c["classification"] = std::move(classification);
  return c;
}

std::vector<std::string> redacted_names(const json::object& contract) {
  std::set<std::string> names;
  if (const json::value* records = contract.if_contains("records")) note_redacted(*records, "", names);
  names.erase("");
  return {names.begin(), names.end()};
}

std::string summarize(const json::object& contract) {
  static const json::array none;
  const json::value* rv = contract.if_contains("records");
  const json::array& records = rv && rv->is_array() ? rv->as_array() : none;
  const json::value* cls = contract.if_contains("classification");
  const json::value cls_value = cls ? *cls : json::value(json::object());
  std::vector<std::string> lines{"records: " + std::to_string(records.size()) + " /api/ calls"};

  auto record_at = [&](const json::value& index) -> const json::value* {
    if (!index.is_int64() || index.as_int64() < 0 || static_cast<std::size_t>(index.as_int64()) >= records.size())
      return nullptr;
    return &records[static_cast<std::size_t>(index.as_int64())];
  };
  auto head = [&](const char* tag, const json::value& index, const json::value& r) {
    return std::string(tag) + " #" + json::dump(index) + " " + json::str_or(r, "method") + " " +
           json::str_or(r, "path") + " \xE2\x86\x92 " + shown(json::member(r, "status"));
  };

  const json::value* uploads = json::member(cls_value, "upload_candidates");
  const json::value* sends = json::member(cls_value, "send_candidates");
  std::size_t candidates = 0;
  if (uploads && uploads->is_array()) {
    for (const auto& index : uploads->as_array()) {
      const json::value* r = record_at(index);
      if (!r) continue;
      ++candidates;
      std::string line = head("[UPLOAD?]", index, *r);
      const json::value* body = json::member(*r, "req_body");
      if (is_multipart_summary(body))
        line += " fields=" + python_list(json::member(*body, "fields")) + " files=" + python_list(json::member(*body, "filenames"));
      lines.push_back(std::move(line));
    }
  }
  if (sends && sends->is_array()) {
    for (const auto& s : sends->as_array()) {
      const json::value* index = json::member(s, "index");
      const json::value* r = index ? record_at(*index) : nullptr;
      if (!r) continue;
      ++candidates;
      std::string line = head("[SEND?]  ", *index, *r);
      const json::value* links = json::member(s, "linked_upload_records");
      if (links && links->is_array() && !links->as_array().empty()) line += " (links upload #" + int_list(links) + ")";
      lines.push_back(std::move(line));
    }
  }
  if (candidates == 0) lines.push_back("(no candidates matched \xE2\x80\x94 inspect `records` in the contract file)");
  return text::join(lines, "\n");
}

}  // namespace cvg::account
