#include "core/json_pieces.hpp"

namespace cvg::json {

namespace bj = boost::json;

PieceParser::PieceParser() : parser_(bj::storage_ptr(), strict_parse_options()) {}

bool PieceParser::write(std::string_view text) {
  bj::error_code ec;
  if (!text.empty()) parser_.write(text.data(), text.size(), ec);
  if (ec) failed_ = true;
  return !failed_;
}

bool PieceParser::feed(std::string_view piece) {
  if (failed_) return false;
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  // Where the last character starts (a lead byte within the last four).
  std::size_t cut = text.size();
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) != 0x80) {
      if (c >= 0x80) cut = text.size() - back;
      break;
    }
  }
  held_.assign(text, cut, std::string::npos);
  return write(std::string_view(text).substr(0, cut));
}

std::optional<value> PieceParser::finish() {
  if (failed_ || !write(held_)) return std::nullopt;
  bj::error_code ec;
  parser_.finish(ec);
  if (ec || !parser_.done()) return std::nullopt;
  return parser_.release();
}

}  // namespace cvg::json
