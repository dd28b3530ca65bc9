// Local answers for what the platform cannot serve: legacy completions run as
// one thread, embeddings as a stable hashing vector, moderations as a keyword
// heuristic, and the static catalog of the platform's tools.
#pragma once

#include "app/gateway.hpp"
#include "core/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace cvg::app {

namespace bj = boost::json;

// A string gives one element; a list one text per element (non-strings in
// their JSON text form); anything else one element with its JSON text.
std::vector<std::string> normalize_inputs(const bj::value& input);

// The normalised, L2-unit hashing vector of one text, rounded to 6 places.
std::vector<double> hashing_vector(std::string_view text, std::size_t dim);

// `encoding_format` "base64" gives each vector as base64 of little-endian float32.
bj::object embeddings_response(const std::string& model, const std::vector<std::string>& inputs, std::size_t dim,
                               bool base64 = false);
bj::object moderations_response(const std::string& model, const std::vector<std::string>& inputs);

// The platform's tools as OpenAI function definitions, without disabled names.
bj::array catalog(const std::set<std::string>& disabled = {});

void install_fallback_routes(Gateway& g);

}  // namespace cvg::app
