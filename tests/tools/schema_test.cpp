#include "tools/pattern.hpp"
#include "tools/schema.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace cvg;
using Strings = std::vector<std::string>;

struct ShapeCase {
  const char* tools;
  std::optional<std::string> problem;
};

TEST(ValidateToolsShape, Table) {
  const ShapeCase cases[] = {
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", "tools must be a list"},
      {"\"read_file\"", "tools must be a list"},
      {"[1]", "tools[0]: must be an object"},
      {R"([{"name": "a"}, {"function": 3}])", "tools[1].function: must be an object"},
      {R"([{"type": "web_search"}, {"type": "function", "name": null}])", std::nullopt},
      {R"([{"name": "   "}])", "tools[0].name: must be a non-empty string"},
      {R"([{"function": {"name": 5}}])", "tools[0].name: must be a non-empty string"},
      {R"([{"name": "a"}, {"function": {"name": "a"}}])", "duplicate tool name 'a' (ambiguous dispatch)"},
      {R"([{"name": "a", "parameters": []}])", "tools[0].parameters: must be an object"},
      {R"([{"name": "a", "parameters": null}])", std::nullopt},
      {R"([{"name": "a", "parameters": {"properties": {"p": {"type": "string", "pattern": "["}}}}])",
       "tools[0].parameters.properties.p.pattern: invalid regex (missing terminating ] for character class at "
       "position 1)"},
      {R"([{"name": "a", "parameters": {"type": "array", "items": [{"type": "string"}]}}])",
       "tools[0].parameters.items: must be a schema object"},
      // The first failing entry ends the check.
      {R"([{"name": "a", "parameters": {"enum": 1, "type": 2}}, 7])", "tools[0].parameters.enum: must be a list"},
      {R"([{"type": "function", "function": {"name": "read_file", "description": "d",
            "parameters": {"type": "object", "properties": {"path": {"type": "string", "pattern": "^[^\\u0000]+$"},
            "mode": {"enum": ["r", "w"]}, "opts": {"type": ["object", "null"], "additionalProperties": false}},
            "required": ["path"]}}}])",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::validate_tools_shape(json::parse(c.tools)), c.problem) << c.tools;
}

struct SchemaShapeCase {
  const char* schema;
  Strings errors;
};

TEST(SchemaShapeErrors, CollectedInKeywordOrder) {
  const SchemaShapeCase cases[] = {
      {"null", {}},
      {"5", {"p: schema must be an object"}},
      {"true", {"p: schema must be an object"}},
      {R"({"pattern": 1, "enum": null, "required": ["a", 1], "type": 3, "additionalProperties": "no",
           "properties": [], "items": [{}]})",
       {"p.pattern: must be a string", "p.enum: must be a list", "p.required: must be a list of strings",
        "p.type: must be a string or a list of strings",
        "p.additionalProperties: must be a boolean or a schema object", "p.properties: must be an object",
        "p.items: must be a schema object"}},
      {R"({"pattern": null, "required": null, "type": null, "additionalProperties": null, "properties": null,
           "items": null})",
       {}},
      {R"({"type": ["string", "null"], "required": [], "additionalProperties": false, "enum": []})", {}},
      {R"({"additionalProperties": {"type": 1}, "properties": {"a": {"items": {"enum": 1}}, "b": true, "c": null}})",
       {"p.additionalProperties.type: must be a string or a list of strings", "p.properties.a.items.enum: must be a list",
        "p.properties.b: schema must be an object"}},
      {R"({"pattern": "(?<=a+)b"})",
       {"p.pattern: invalid regex (lookbehind assertion is not fixed length at position 0)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::schema_shape_errors(json::parse(c.schema), "p"), c.errors) << c.schema;
}

struct ValueCase {
  const char* label;
  const char* schema;
  const char* value;
  Strings errors;
};

TEST(SchemaErrors, Table) {
  const ValueCase cases[] = {
      // Types.
      {"string", R"({"type": "string"})", "5", {"arguments: expected type string"}},
      {"type list", R"({"type": ["string", "null"]})", "5", {"arguments: expected type ['string', 'null']"}},
      {"type list accepts any", R"({"type": ["string", "null"]})", "null", {}},
      {"type error is reported alone", R"({"type": "string", "enum": ["a"], "pattern": "x", "required": ["q"]})",
       "{}", {"arguments: expected type string"}},
      {"integer", R"({"type": "integer"})", "3", {}},
      {"negative integer", R"({"type": "integer"})", "-3", {}},
      {"3.0 is no integer", R"({"type": "integer"})", "3.0", {"arguments: expected type integer"}},
      {"exponent is no integer", R"({"type": "integer"})", "1e2", {"arguments: expected type integer"}},
      {"number", R"({"type": "number"})", "3.5", {}},
      {"boolean is no number", R"({"type": "number"})", "true", {"arguments: expected type number"}},
      {"boolean is no integer", R"({"type": "integer"})", "false", {"arguments: expected type integer"}},
      {"zero is no boolean", R"({"type": "boolean"})", "0", {"arguments: expected type boolean"}},
      {"null", R"({"type": "null"})", "null", {}},
      {"array", R"({"type": "array"})", "{}", {"arguments: expected type array"}},
      {"object", R"({"type": "object"})", "[]", {"arguments: expected type object"}},
      {"unknown type name accepts", R"({"type": "date"})", "5", {}},
      {"falsy type is ignored", R"({"type": ""})", "5", {}},
      // enum.
      {"enum miss", R"({"enum": ["a", "b"]})", "\"c\"", {"arguments: not one of ['a', 'b']"}},
      {"enum hit", R"({"enum": ["a", "b"]})", "\"b\"", {}},
      {"enum compares numbers by value", R"({"enum": [1, null]})", "1.0", {}},
      {"enum keeps booleans apart from numbers", R"({"enum": [1, 0]})", "true", {"arguments: not one of [1, 0]"}},
      {"enum compares objects regardless of order", R"({"enum": [{"a": 1, "b": [2]}]})", R"({"b": [2], "a": 1})", {}},
      {"enum defect", R"({"enum": "a"})", "\"a\"", {"arguments: schema defect — enum must be a list"}},
      {"null enum is a defect", R"({"enum": null})", "\"a\"", {"arguments: schema defect — enum must be a list"}},
      // pattern.
      {"pattern match", R"({"pattern": "^a+$"})", "\"aaa\"", {}},
      {"pattern miss", R"({"pattern": "^a+$"})", "\"aab\"", {"arguments: does not match pattern '^a+$'"}},
      {"pattern is searched, not anchored", R"({"pattern": "b"})", "\"abc\"", {}},
      {"pattern only applies to strings", R"({"pattern": "^a$"})", "5", {}},
      {"empty pattern is ignored", R"({"pattern": ""})", "\"x\"", {}},
      {"pattern defect", R"({"pattern": 5})", "\"x\"", {"arguments: schema defect — pattern must be a string"}},
      {"pattern does not compile", R"({"pattern": "["})", "\"x\"",
       {"arguments: schema defect — invalid pattern '[' (missing terminating ] for character class at position 1)"}},
      {"enum and pattern both reported", R"({"enum": ["a"], "pattern": "^b"})", "\"c\"",
       {"arguments: not one of ['a']", "arguments: does not match pattern '^b'"}},
      // Objects.
      {"required missing, in order", R"({"type": "object", "required": ["path", "content"]})", "{}",
       {"arguments.path: required property missing", "arguments.content: required property missing"}},
      {"non-string required names are skipped", R"({"required": [1, "a"]})", "{}",
       {"arguments.a: required property missing"}},
      {"nested objects", R"({"properties": {"a": {"type": "object", "properties": {"b": {"type": "integer"}},
                                  "required": ["c"]}}})",
       R"({"a": {"b": "x"}})", {"arguments.a.c: required property missing", "arguments.a.b: expected type integer"}},
      {"undeclared members allowed by default", R"({"properties": {"a": {}}})", R"({"z": 1})", {}},
      {"additionalProperties schema does not forbid", R"({"properties": {}, "additionalProperties": {"type": "string"}})",
       R"({"z": 1})", {}},
      {"additionalProperties false, in member order",
       R"({"properties": {"a": {"type": "string"}}, "additionalProperties": false})", R"({"z": 1, "a": 2})",
       {"arguments.z: additional property not allowed", "arguments.a: expected type string"}},
      {"properties and required defects", R"({"properties": [], "required": "a"})", R"({"x": 1})",
       {"arguments: schema defect — properties must be an object", "arguments: schema defect — required must be a list"}},
      {"object keywords ignored for other values", R"({"required": ["a"], "additionalProperties": false})", "[1]",
       {}},
      // Arrays.
      {"items", R"({"items": {"type": "string"}})", R"(["a", 1, "b", null])",
       {"arguments[1]: expected type string", "arguments[3]: expected type string"}},
      {"items list is ignored", R"({"items": [{"type": "string"}]})", "[1]", {}},
      {"array of objects",
       R"({"type": "object", "properties": {"edits": {"type": "array", "items": {"type": "object",
           "required": ["old"], "properties": {"old": {"type": "string", "pattern": "\\S"}}}}}})",
       R"({"edits": [{"old": "a"}, {"new": "b"}, {"old": 1}, {"old": "  "}]})",
       {"arguments.edits[1].old: required property missing", "arguments.edits[2].old: expected type string",
        "arguments.edits[3].old: does not match pattern '\\S'"}},
      // Schemas that accept everything.
      {"empty schema", "{}", R"({"a": 1})", {}},
      {"null schema", "null", "5", {}},
      {"boolean schema", "false", "5", {}},
      {"unknown keywords", R"({"minLength": 5, "maximum": 1, "oneOf": []})", "\"x\"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::schema_errors(json::parse(c.value), json::parse(c.schema)), c.errors) << c.label;
  EXPECT_EQ(tools::schema_errors(json::parse("5"), json::parse(R"({"type": "string"})"), "x.y"),
            Strings{"x.y: expected type string"});
}

struct ArgsCase {
  const char* label;
  std::string arguments;
  const char* schema;
  std::optional<std::string> error;
};

TEST(ValidateCallArguments, Table) {
  const char* kWrite = R"({"type": "object", "properties": {"path": {"type": "string"}, "content": {"type": "string"}},
                           "required": ["path", "content"]})";
  const ArgsCase cases[] = {
      {"valid", R"({"path": "a", "content": "b"})", kWrite, std::nullopt},
      {"empty text counts as {}", "", kWrite,
       "arguments.path: required property missing; arguments.content: required property missing"},
      {"{}", "{}", kWrite, "arguments.path: required property missing; arguments.content: required property missing"},
      {"not JSON", "not json", kWrite, "arguments is not valid JSON: syntax error at position 0"},
      {"truncated", R"({"path": "a)", kWrite, "arguments is not valid JSON: incomplete JSON at position 11"},
      {"raw newline", "{\"path\": \"a\nb\"}", kWrite, "arguments is not valid JSON: syntax error at position 11"},
      {"null schema accepts any JSON", "[1]", "null", std::nullopt},
      {"only the first five errors",
       R"({"a": 1, "b": 1, "c": 1, "d": 1, "e": 1, "f": 1, "g": 1})",
       R"({"additionalProperties": false})",
       "arguments.a: additional property not allowed; arguments.b: additional property not allowed; "
       "arguments.c: additional property not allowed; arguments.d: additional property not allowed; "
       "arguments.e: additional property not allowed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::validate_call_arguments(c.arguments, json::parse(c.schema)), c.error) << c.label;
}

// ---- the pattern engine ---------------------------------------------------

using Outcome = tools::PatternSearch::Outcome;

struct PatternCase {
  const char* label;
  std::string pattern;
  std::string subject;
  Outcome outcome;
};

TEST(PatternSearch, FollowsEcmaScriptWherePcreDiffers) {
  const PatternCase cases[] = {
      {"$ only at the very end", "^abc$", "abc\n", Outcome::no_match},
      {"$ at the end", "^abc$", "abc", Outcome::match},
      {"\\uhhhh escape", "^\\u0041$", "A", Outcome::match},
      {"\\u{...} escape", "^\\u{1F600}$", "😀", Outcome::match},
      {"\\xhh escape", "^\\x41$", "A", Outcome::match},
      {"dot matches one code point", "^.$", "é", Outcome::match},
      {"dot matches astral code points", "^.$", "😀", Outcome::match},
      {"dot excludes CR", "^.$", "\r", Outcome::no_match},
      {"dot excludes LF", "^.$", "\n", Outcome::no_match},
      {"[^] matches anything", "^[^]$", "\n", Outcome::match},
      {"[] matches nothing", "[]", "a", Outcome::no_match},
      {"unset backreference matches empty", "^(a)?\\1b$", "b", Outcome::match},
      {"\\d is ASCII", "^\\d$", "\u0663", Outcome::no_match},
      {"\\w is ASCII", "^\\w$", "é", Outcome::no_match},
      {"character classes take code points", "^[é-ê]$", "ê", Outcome::match},
      {"\\p classes", "^\\p{L}+$", "Tài", Outcome::match},
      {"invalid UTF-8 in the subject is searched", "b", "\xff b", Outcome::match},
      {"NUL in pattern and subject", std::string("a\0b", 3), std::string("xa\0b", 4), Outcome::match},
      {"\\C is refused", "\\C", "a", Outcome::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::pattern_search(c.pattern, c.subject).outcome, c.outcome) << c.label;
}

TEST(PatternSearch, CompileErrorsGiveCharacterPositions) {
  EXPECT_EQ(tools::pattern_compile_error("^a+$"), std::nullopt);
  EXPECT_EQ(tools::pattern_compile_error("ééé("), "missing closing parenthesis at position 4");
  EXPECT_EQ(tools::pattern_compile_error("[a"), "missing terminating ] for character class at position 2");
}

TEST(PatternSearch, BoundedOnCatastrophicBacktracking) {
  const std::string subject = std::string(40, 'a') + "!";
  const auto r = tools::pattern_search("^(a+)+$", subject);
  EXPECT_EQ(r.outcome, Outcome::aborted);
  EXPECT_EQ(r.message, "match limit exceeded");

  const auto errors = tools::schema_errors(json::value(subject), json::parse(R"({"pattern": "^(a+)+$"})"));
  EXPECT_EQ(errors, Strings{"arguments: schema defect — pattern '^(a+)+$' could not be evaluated (match limit "
                            "exceeded)"});
  // A limit hit is a schema defect, never a pass.
  EXPECT_NE(tools::validate_call_arguments(json::dump(json::object{{"s", subject}}),
                                           json::parse(R"({"properties": {"s": {"pattern": "^(a+)+$"}}})")),
            std::nullopt);
}

// Arguments of 1,000 strings under one pattern schema.
std::string thousand_strings(const std::string& each) {
  json::array list;
  for (int i = 0; i < 1000; ++i) list.emplace_back(each);
  return json::dump(json::object{{"items", std::move(list)}});
}

json::value items_pattern_schema(const std::string& pattern) {
  json::object item{{"type", "string"}, {"pattern", pattern}};
  json::object items{{"type", "array"}, {"items", std::move(item)}};
  return json::object{{"properties", json::object{{"items", std::move(items)}}}};
}

TEST(ValidationBudget, CatastrophicPatternOverManyStringsEndsAtFiveDefects) {
  // Each string backtracks catastrophically: the first search stops at its own
  // limit, the next at what is left of the budget, and once the budget is
  // spent the others stop at once; the check ends after five errors.
  tools::PatternChecker patterns;
  const auto error = tools::validate_call_arguments(thousand_strings(std::string(40, 'a') + "!"),
                                                    items_pattern_schema("^(a+)+$"), patterns);
  ASSERT_TRUE(error);
  const std::string defect = ": schema defect — pattern '^(a+)+$' could not be evaluated (";
  EXPECT_EQ(*error, "arguments.items[0]" + defect + "match limit exceeded); " +
                        "arguments.items[1]" + defect + "step budget of the validation spent); " +
                        "arguments.items[2]" + defect + "step budget of the validation spent); " +
                        "arguments.items[3]" + defect + "step budget of the validation spent); " +
                        "arguments.items[4]" + defect + "step budget of the validation spent)");
  EXPECT_EQ(patterns.compilations(), 1u);
  EXPECT_EQ(patterns.remaining(), 0u);
}

TEST(ValidationBudget, CostlySearchesThatPassShareOneBudget) {
  // Each search backtracks through the first alternative for a while and then
  // matches the second: every string passes on its own, but together they
  // cost far more than one validation may spend.
  const std::string each = std::string(16, 'a') + "!b";
  const json::value schema = items_pattern_schema("^(a+)+$|b");
  ASSERT_EQ(tools::pattern_search("^(a+)+$|b", each).outcome, Outcome::match);

  tools::PatternChecker patterns;
  const auto error = tools::validate_call_arguments(thousand_strings(each), schema, patterns);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("could not be evaluated (step budget of the validation spent)"), std::string::npos)
      << *error;
  EXPECT_EQ(error->find("arguments.items[0]"), std::string::npos) << *error;  // the first ones passed
  EXPECT_EQ(patterns.compilations(), 1u);
}

TEST(ValidationBudget, OrdinaryCallsOfManyStringsPass) {
  const json::value schema = items_pattern_schema("^[a-z_/.]+$");
  EXPECT_EQ(tools::validate_call_arguments(thousand_strings("src/app/chat_stream.cpp"), schema), std::nullopt);
  // A reply with several calls shares one checker: patterns compile once.
  tools::PatternChecker patterns;
  for (int call = 0; call < 10; ++call)
    EXPECT_EQ(tools::validate_call_arguments(thousand_strings("a_b/c.d"), schema, patterns), std::nullopt);
  EXPECT_EQ(patterns.compilations(), 1u);
  EXPECT_GT(patterns.remaining(), 0u);
}

TEST(PatternSearch, LargeArguments) {
  const std::string big(300'000, 'a');
  for (const char* p : {"^[a-z]+$", "^[\\s\\S]*$", "a$", "^a{2,}", "b"}) {
    const auto r = tools::pattern_search(p, big);
    EXPECT_EQ(r.outcome, std::string(p) == "b" ? Outcome::no_match : Outcome::match) << p;
  }
  // A group repeated per character keeps a frame per repetition: fine for a
  // sizeable argument, bounded (and reported, not passed) for a huge one.
  EXPECT_EQ(tools::pattern_search("^(?:a|b)*$", big.substr(0, 20'000)).outcome, Outcome::match);
  const auto huge = tools::pattern_search("^(?:a|b)*$", big);
  EXPECT_EQ(huge.outcome, Outcome::aborted);
  EXPECT_FALSE(huge.message.empty());
}

}  // namespace
