/*
 * Turns a caught exception into its message, cutting Boost's bracketed suffix.
 */
#include "core/error_text.hpp"

#include <boost/system/system_error.hpp>

namespace cvg {

std::string error_text(const std::exception& e) {
  std::string text = e.what();
  if (!dynamic_cast<const boost::system::system_error*>(&e)) return text;
  // Searching from the end keeps earlier brackets in the message.
  if (const auto open = text.rfind(" ["); open != std::string::npos && text.ends_with(']')) text.resize(open);
  return text;
}

}  // namespace cvg
