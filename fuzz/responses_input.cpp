// A Responses request's `input` (a string or a list of items) as the create
// handler reads it: the prompt renderings, tool outputs, fingerprint, digest.
#include "fuzz_util.hpp"
#include "wire/input.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::try_parse(fuzz::as_text(data, size));
  if (!v) return 0;
  (void)wire::flatten_responses_input(*v, "Be brief.");
  auto outputs = wire::extract_function_call_outputs(*v);
  (void)wire::format_tool_outputs(outputs);
  (void)wire::conversation_fingerprint(*v, "scope");
  if (v->is_array()) {
    const auto& items = v->as_array();
    (void)wire::render_continuation(&items, outputs);
    (void)wire::render_delta_message(items);
    (void)wire::leading_messages(items);
    (void)wire::items_digest(items);
    for (const auto& item : items) {
      (void)wire::item_type(item);
      (void)wire::output_text(item);
      (void)wire::role_text(item);
    }
  }
  return 0;
}
