#include "upstream/token_bundle.hpp"

#include "core/private_file.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cvg::upstream {

std::string bundle_text(const json::object& bundle, std::string_view key) {
  const json::value* v = bundle.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

double bundle_expires_at(const json::object& bundle) {
  const json::value* v = bundle.if_contains("expires_at");
  if (!v) return 0.0;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return 0.0;
}

bool token_is_fresh(const json::object& bundle, double now) {
  return !bundle_text(bundle, "access_token").empty() && now < bundle_expires_at(bundle) - TOKEN_FRESHNESS_MARGIN;
}

std::optional<json::object> read_token_bundle(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    throw TokenBundleError("cannot read the token bundle " + path + ": " + std::strerror(errno));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  auto v = json::try_parse(buf.str());
  if (!v || !v->is_object()) throw TokenBundleError("the token bundle " + path + " is not a JSON object");
  return std::move(v->as_object());
}

void save_token_bundle(const std::string& path, const json::object& bundle, const json::WriteOptions& form) {
  json::WriteOptions ascii = form;
  ascii.ascii = true;
  disk::write_private_file(path, json::dump(bundle, ascii));
}

std::string token_revoked_message(int status, std::string_view body) {
  return "OAuth refresh was rejected (HTTP " + std::to_string(status) + ": " + std::string(text::head_chars(body, 200)) +
         "). Another consumer of this token family likely rotated the refresh token — a second gateway instance, "
         "a CLI run, or a skill/sandbox using a COPY of tokens.json (on-machine bundle-fork 2026-08-01; off-machine "
         "sandbox fork 2026-08-02). Fix: run `cvg login` on THIS machine (the running server picks the new bundle "
         "up from disk automatically — no restart). Give skills their OWN grant via `cvg login --token-file "
         "<separate-file>`; never a copy of the machine's tokens.json.";
}

std::string no_token_message(const std::string& path) {
  return "No Corvantis OAuth token available. Complete the one-time browser authorization and write the token "
         "bundle to " +
         path + ".";
}

}  // namespace cvg::upstream
