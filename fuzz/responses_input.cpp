// A Responses request's `input` (a string or a list of items) as the create
// handler reads it: the prompt renderings, tool outputs, fingerprint, digest.
#include "fuzz_util.hpp"
#include "responses/input.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::try_parse(fuzz::as_text(data, size));
  if (!v) return 0;
  (void)responses::flatten_responses_input(*v, "Be brief.");
  auto outputs = responses::extract_function_call_outputs(*v);
  (void)responses::format_tool_outputs(outputs);
  (void)responses::conversation_fingerprint(*v, "scope");
  if (v->is_array()) {
    const auto& items = v->as_array();
    (void)responses::render_continuation(&items, outputs);
    (void)responses::render_delta_message(items);
    (void)responses::leading_messages(items);
    (void)responses::items_digest(items);
    for (const auto& item : items) {
      (void)responses::item_type(item);
      (void)responses::output_text(item);
      (void)responses::role_text(item);
    }
  }
  return 0;
}
