// The platform's own tools, described as OpenAI function definitions.
#include "app/fallbacks.hpp"

namespace cvg::app {

namespace {

// One parameter of a tool. An entry that gives just a name, such as {"path"}, gets the type
// "string"; {"columns", "array"} overrides it.
struct Prop {
  const char* name;
  const char* type = "string";
};

// One row of the table below. The pointers refer to string literals, so they stay valid for the
// whole run. Each name in `required` must also appear in `properties`, as nothing checks this when
// the schema is built.
struct ToolSpec {
  const char* name;
  const char* description;
  std::vector<Prop> properties;
  std::vector<const char*> required;
};

// The table is built on the first call and shared afterwards; initialisation of a local static is
// thread-safe. The order of the rows is the order in which catalog() lists the tools.
const std::vector<ToolSpec>& canonical_tools() {
  static const std::vector<ToolSpec> tools = {
      {"shell", "Run a bash command in the agent sandbox.", {{"command"}}, {"command"}},
      {"write_file", "Create or overwrite a file.", {{"path"}, {"content"}}, {"path", "content"}},
      {"read_file", "Read a file from the sandbox.", {{"path"}}, {"path"}},
      {"edit_file", "String-replace edit a file.", {{"path"}, {"old"}, {"new"}}, {"path", "old", "new"}},
      {"list_files", "List or glob files.", {{"pattern"}}, {}},
      {"web_search", "Semantic/keyword web search.", {{"query"}}, {"query"}},
      {"web_fetch", "Fetch and parse a URL's content.", {{"url"}}, {"url"}},
      {"image_search", "Search the web for images.", {{"query"}}, {"query"}},
      {"generate_image", "Generate or edit an image.", {{"prompt"}, {"aspect_ratio"}}, {"prompt"}},
      {"generate_video", "Generate a short video.", {{"prompt"}}, {"prompt"}},
      {"generate_audio", "Text-to-speech.", {{"text"}, {"voice"}}, {"text"}},
      {"transcribe_audio", "Transcribe audio.", {{"file_id"}}, {"file_id"}},
      {"create_table", "Create a typed table.", {{"title"}, {"columns", "array"}}, {"title"}},
      {"update_table", "Update table cells/rows.", {{"table_id"}}, {"table_id"}},
      {"create_document", "Create a persistent document.", {{"title"}, {"sections", "array"}}, {"title"}},
      {"update_document", "Update a document section.", {{"document_id"}, {"operation"}}, {"document_id"}},
      {"publish_webpage", "Publish a self-contained HTML webpage.", {{"title"}, {"html"}}, {"title", "html"}},
      {"publish_slides", "Publish a slide deck.", {{"title"}, {"html"}}, {"title", "html"}},
      {"generate_map", "Generate an interactive map.", {{"title"}, {"markers", "array"}}, {"title"}},
      {"geocode", "Address <-> coordinates.", {{"address"}}, {}},
      {"directions", "Turn-by-turn directions.", {{"origin"}, {"destination"}}, {"origin", "destination"}},
      {"place_search", "Find places near a location.", {{"query"}}, {"query"}},
      {"weather", "Current/forecast weather.", {{"location"}}, {"location"}},
      {"timezone", "Time zone for a location.", {{"location"}}, {"location"}},
      {"search_integrations", "Discover third-party integrations.", {{"query"}}, {"query"}},
      {"execute_integration", "Run an action on a connected integration.", {{"action"}, {"params", "object"}},
       {"action"}},
      {"search_knowledge", "Search skills and memories.", {{"query"}}, {"query"}},
      {"create_agent_thread", "Spawn a background agent thread.", {{"agent_id"}, {"message"}}, {"agent_id", "message"}},
  };
  return tools;
}

}  // namespace

// Turns each row that is not disabled into a function definition with a JSON Schema for its
// parameters. For generate_image the properties are prompt and aspect_ratio, both of type string,
// while required holds prompt alone, which leaves aspect_ratio optional.
bj::array catalog(const std::set<std::string>& disabled) {
  bj::array out;
  for (const auto& t : canonical_tools()) {
    // Names are compared exactly, case included. A disabled name that matches no row has no
    // effect.
    if (disabled.count(t.name)) continue;
    bj::object props;
    for (const auto& p : t.properties) props[p.name] = bj::object{{"type", p.type}};
    // Written even when it stays empty: list_files and geocode get an empty array, not a missing
    // member.
    bj::array required;
    for (const char* r : t.required) required.push_back(bj::string(r));
    bj::object params{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
    bj::object fn{{"name", t.name}, {"description", t.description}, {"parameters", std::move(params)}};
    // The name, description and parameters sit one level down, under "function", as chat
    // completions expects; a flat object would not be read as a tool there.
    out.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

}  // namespace cvg::app
