// The message-API contract that the request recorder writes: each /api/
// exchange of the platform's web app with its bodies redacted (no header but
// the content types is ever kept, long opaque values and data URIs are
// elided, multipart bodies are summarised), a guess at which requests upload a
// file and which send a message, and a summary for the terminal.
#pragma once

#include "browser/browser.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::account {

inline constexpr std::size_t kBodyCap = 8192;
inline constexpr std::size_t kBlobThreshold = 256;
inline constexpr std::size_t kDataUriThreshold = 64;
inline constexpr const char* CONTRACT_NOTE = "cookie/authorization headers were NEVER recorded; blobs elided";

// The text that stands in for a secret value.
inline constexpr const char* kRedacted = "<redacted>";

// A member, query parameter or form field whose name holds "pass", "token",
// "secret", "auth", "session", "cookie" or "key" (in any case) carries a
// secret, as does a JWT-shaped text (three base64url parts, the first "eyJ…").
bool secret_name(std::string_view name);
bool jwt_shaped(std::string_view text);

// Secret values (above) are replaced by kRedacted; texts that are data URIs
// or long opaque runs by a short description; everything else keeps its
// value, recursively.
json::value redact_json(const json::value& v);
// name=value pairs joined by "&" (a query or a form body) with the values of
// secret names, and JWT-shaped values, replaced by kRedacted.
std::string redact_pairs(std::string_view pairs);
// A body as recorded: null without bytes, a multipart summary, JSON redacted
// and written back (cut to kBodyCap characters), or text cut with a marker.
json::value redact_body(const std::optional<std::string>& bytes, std::string_view content_type);

// Ids a response hands out (id, fileId, file_id, attachmentId, uploadId, key
// members of 8 to 64 characters), at most 20; none unless the body is text.
std::vector<std::string> find_ids(const json::value& resp_body);

// The record of one response, or nullopt when it is not an /api/ request to
// the platform. Bodies that cannot be read count as none.
std::optional<json::object> record_of(const browser::ResponseInfo& response, std::string_view issuer);

// Puts a response body that arrived after its record was made into the
// record, redacted as record_of does.
void set_response_body(json::object& record, const std::optional<std::string>& bytes);

// {"upload_candidates", "send_candidates", "other"} for the records.
json::object classify_records(const json::array& records);
// The whole contract, members in their fixed order.
json::object assemble_contract(std::int64_t captured_at, std::string_view issuer, json::array records);
// Lines for the terminal: the record count and each candidate.
std::string summarize(const json::object& contract);
// The names whose values the records hold redacted (members, query
// parameters, form fields; "JWT" for JWT-shaped texts), sorted, once each.
std::vector<std::string> redacted_names(const json::object& contract);

}  // namespace cvg::account
