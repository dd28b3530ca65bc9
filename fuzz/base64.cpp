// Both base64 decoders: the strict one (data: URLs, files) and the lenient one.
#include "core/ids.hpp"
#include "fuzz_util.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto strict = ids::base64_decode_strict(text);
  auto lenient = ids::base64_decode_lenient(text);
  // What the strict decoder takes, the lenient one takes the same way.
  if (strict) {
    CVG_FUZZ_CHECK(lenient.has_value());
    CVG_FUZZ_CHECK(*lenient == *strict);
  }
  // Encoding any bytes and decoding them gives them back.
  auto encoded = ids::base64_encode(text);
  auto back = ids::base64_decode_strict(encoded);
  CVG_FUZZ_CHECK(back && *back == text);
  auto back2 = ids::base64_decode_lenient(ids::base64url_encode(text, false));
  CVG_FUZZ_CHECK(back2 && *back2 == text);
  return 0;
}
