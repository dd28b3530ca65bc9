// Checks of the client's tool definitions and of call arguments against the
// tools' JSON Schemas.
//
// The validator knows `type`, `enum`, `pattern`, `required`, `properties`,
// `additionalProperties` (only false has an effect) and `items` (one schema),
// and ignores every other keyword. Error strings hold paths, property names and
// tool names, never argument values.
#pragma once

#include "core/json.hpp"
#include "tools/pattern.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::tools {

// The first problem of a `tools` list ("tools[1].name: must be a non-empty
// string", "duplicate tool name 'x' (ambiguous dispatch)", ...), or nullopt.
// Null and [] are fine. Entries with no name (built-in tool types) are skipped.
std::optional<std::string> validate_tools_shape(const json::value& tools);

// Shape errors of one schema (a keyword of the wrong kind, a pattern that does
// not compile), recursing into additionalProperties, properties and items.
// A null schema has none.
std::vector<std::string> schema_shape_errors(const json::value& schema, std::string_view path);

// The first five errors of a value against a schema (the check stops there).
// A schema that is not a non-empty map accepts everything. A type mismatch is
// reported alone. Pattern searches go through `patterns`, whose step budget
// bounds the whole check; without one, the check gets a budget of its own.
std::vector<std::string> schema_errors(const json::value& value, const json::value& schema,
                                       std::string_view path = "arguments");
std::vector<std::string> schema_errors(const json::value& value, const json::value& schema, std::string_view path,
                                       PatternChecker& patterns);

// nullopt when the arguments text (empty counts as "{}") is JSON that satisfies
// the schema; otherwise one string: the parse failure, or the first five schema
// errors joined with "; ". Callers that validate several calls of one reply
// pass one checker, so the reply shares one step budget.
std::optional<std::string> validate_call_arguments(std::string_view arguments,
                                                   const json::value& schema);
std::optional<std::string> validate_call_arguments(std::string_view arguments, const json::value& schema,
                                                   PatternChecker& patterns);

}  // namespace cvg::tools
