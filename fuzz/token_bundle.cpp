// The OAuth token bundle file as another program (or a person) may leave it.
#include "fuzz_util.hpp"
#include "upstream/token_bundle.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_scratch(fuzz::as_text(data, size));
  try {
    auto bundle = upstream::read_token_bundle(fuzz::scratch_path());
    CVG_FUZZ_CHECK(bundle.has_value());
    (void)upstream::bundle_text(*bundle, "access_token");
    (void)upstream::bundle_text(*bundle, "refresh_token");
    (void)upstream::bundle_text(*bundle, "token_endpoint");
    (void)upstream::bundle_expires_at(*bundle);
    (void)upstream::token_is_fresh(*bundle, 1.7e9);
  } catch (const upstream::TokenBundleError&) {
  }
  (void)upstream::token_revoked_message(400, fuzz::as_text(data, size));
  return 0;
}
