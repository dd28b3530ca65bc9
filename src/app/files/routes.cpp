#include "app/files/routes.hpp"

#include "app/accounts.hpp"
#include "app/http_util.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "net/multipart.hpp"
#include "store/offload.hpp"

namespace cvg::app::files {

namespace {

// Every Files error is an invalid request.
Response files_error(unsigned status, const std::string& message, const std::optional<std::string>& param,
                     const std::optional<std::string>& code) {
  return error_response(status, message, "invalid_request_error", param, code);
}

Response not_found(const std::string& fid) {
  return files_error(404, "No such file: " + fid + ".", std::nullopt, "not_found");
}

// Decodes one code point of well-formed UTF-8 at s[i], advancing i; -1 for an
// ill-formed byte (which is skipped).
long next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size() || !text::valid_utf8(s.substr(i, len))) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool plain_char(long cp) { return (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\') || (cp >= 0xA0 && cp <= 0xFF); }

// RFC 5987 attr-char: what may stand unencoded in an extended parameter value.
bool attr_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

net::awaitable<Response> handle_upload(Gateway& g, const Request& req) {
  const std::string content_type = req.headers.value_or("content-type");
  if (!net::is_form_data(content_type))
    co_return files_error(400, "'file' is required (multipart/form-data).", "file", std::nullopt);
  std::vector<net::MultipartPart> parts;
  try {
    auto boundary = net::multipart_boundary(content_type);
    if (!boundary) throw net::MultipartError("missing boundary");
    parts = net::parse_multipart(req.body, *boundary);
  } catch (const net::MultipartError& e) {
    co_return files_error(400, std::string("Malformed multipart/form-data body: ") + e.what() + ".", std::nullopt,
                       "invalid_multipart");
  }
  // A repeated field counts by its last value, as form dictionaries keep it.
  const net::MultipartPart* file = nullptr;
  const net::MultipartPart* purpose = nullptr;
  for (const auto& p : parts) {
    if (p.name == "file") file = &p;
    if (p.name == "purpose") purpose = &p;
  }
  if (!file || !file->filename)
    co_return files_error(400, "'file' is required (multipart/form-data).", "file", std::nullopt);
  if (!purpose || purpose->filename || text::is_blank(purpose->data))
    co_return files_error(400, "'purpose' is required.", "purpose", std::nullopt);
  const long long size = static_cast<long long>(file->data.size());
  if (size > g.settings.files_max_bytes)
    co_return files_error(400,
                       "File too large: " + std::to_string(size) + " bytes (max " +
                           std::to_string(g.settings.files_max_bytes) + ").",
                       std::nullopt, "file_too_large");

  const std::string account = account_id(g.pool, req);
  const std::string fid = ids::random_id("file-", 24);
  // The name and purpose are texts of the file's record, shown in JSON: bytes
  // that are not UTF-8 (a raw or percent-encoded name) become U+FFFD.
  const std::string filename = file->filename->empty() ? "upload" : text::to_valid_utf8(*file->filename);
  const std::string purpose_text = text::to_valid_utf8(purpose->data);
  auto meta = co_await store::offload(g.store, [&] {
    store::put_file(g.store, fid, filename, purpose_text, file->data, account);
    return store::get_file(g.store, fid, account);
  });
  if (!meta) throw store::StoreError("stored file not found: " + fid);
  co_return Response::json(200, file_object(*meta));
}

net::awaitable<Response> handle_list(Gateway& g, const Request& req) {
  const std::string account = account_id(g.pool, req);
  const std::string purpose = req.query_param("purpose").value_or("");
  const long long limit = int_query_param(req, "limit").value_or(store::kDefaultFileListLimit);
  const auto files =
      co_await store::offload(g.store, [&] { return store::list_files(g.store, account, purpose, limit); });
  bj::array data;
  for (const auto& meta : files) data.push_back(file_object(meta));
  co_return Response::json(200, bj::object{{"object", "list"}, {"data", std::move(data)}, {"has_more", false}});
}

net::awaitable<Response> handle_get(Gateway& g, const Request& req) {
  const std::string& fid = req.params.at("fid");
  const std::string account = account_id(g.pool, req);
  auto meta = co_await store::offload(g.store, [&] { return store::get_file(g.store, fid, account); });
  if (!meta) co_return not_found(fid);
  co_return Response::json(200, file_object(*meta));
}

net::awaitable<Response> handle_delete(Gateway& g, const Request& req) {
  const std::string& fid = req.params.at("fid");
  const std::string account = account_id(g.pool, req);
  const bool deleted = co_await store::offload(g.store, [&] { return store::delete_file(g.store, fid, account); });
  if (!deleted) co_return not_found(fid);
  co_return Response::json(200, bj::object{{"id", fid}, {"object", "file"}, {"deleted", true}});
}

net::awaitable<Response> handle_content(Gateway& g, const Request& req) {
  const std::string& fid = req.params.at("fid");
  const std::string account = account_id(g.pool, req);
  std::optional<store::FileMeta> meta;
  auto data = co_await store::offload(g.store, [&] {
    meta = store::get_file(g.store, fid, account);
    return meta ? store::get_file_content(g.store, fid, account) : std::nullopt;
  });
  if (!data) co_return not_found(fid);
  auto resp = Response::text(200, std::move(*data), "application/octet-stream");
  resp.headers.set("Content-Disposition", content_disposition(meta->filename));
  co_return resp;
}

}  // namespace

bj::object file_object(const store::FileMeta& meta) {
  bj::object o;
  o["id"] = meta.id;
  o["object"] = "file";
  o["bytes"] = meta.bytes;
  o["created_at"] = meta.created_ts;
  o["filename"] = meta.filename;
  o["purpose"] = meta.purpose;
  o["status"] = "processed";
  o["status_details"] = nullptr;
  return o;
}

std::string content_disposition(std::string_view filename) {
  bool plain = text::valid_utf8(filename);
  std::string latin1;
  for (std::size_t i = 0; plain && i < filename.size();) {
    long cp = next_code_point(filename, i);
    if (!plain_char(cp)) plain = false;
    else latin1.push_back(static_cast<char>(cp));
  }
  if (plain) return "attachment; filename=\"" + latin1 + "\"";

  // The fallback keeps printable ASCII; every other character becomes "_".
  std::string fallback;
  for (std::size_t i = 0; i < filename.size();) {
    long cp = next_code_point(filename, i);
    fallback.push_back(cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\' ? static_cast<char>(cp) : '_');
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char ch : filename) {
    auto c = static_cast<unsigned char>(ch);
    if (attr_char(c)) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

void install_files_routes(Gateway& g) {
  Gateway* gp = &g;
  auto on = [gp](net::awaitable<Response> (*fn)(Gateway&, const Request&)) {
    return [gp, fn](Request& req) { return fn(*gp, req); };
  };
  g.http.route("POST", "/v1/files", on(handle_upload));
  g.http.route("GET", "/v1/files", on(handle_list));
  g.http.route("GET", "/v1/files/{fid}", on(handle_get));
  g.http.route("DELETE", "/v1/files/{fid}", on(handle_delete));
  g.http.route("GET", "/v1/files/{fid}/content", on(handle_content));
}

}  // namespace cvg::app::files
