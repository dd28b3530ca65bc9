// Parsing one JSON text given in consecutive pieces.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvg::json {

// The parse options of try_parse, shared by every parser of outside text.
boost::json::parse_options strict_parse_options();

// Parses one text given in consecutive pieces under the rules of try_parse, so
// that a large text can be parsed a piece at a time with other work between.
class PieceParser {
 public:
  PieceParser();
  // False once the text so far cannot be the start of one JSON value; later
  // pieces are then ignored.
  bool feed(std::string_view piece);
  // The value, or an empty optional when the whole text was not one JSON value.
  std::optional<value> finish();

 private:
  bool write(std::string_view text);

  boost::json::stream_parser parser_;
  // The last character of the text so far when it is a multi-byte one: it is
  // written with the next piece, so no write ends inside a UTF-8 sequence
  // (the parser of Boost 1.81 can fail on a long text split inside one).
  std::string held_;
  bool failed_ = false;
};

}  // namespace cvg::json
