// The text of a failure as people read it.
#pragma once

#include <exception>
#include <string>

namespace cvg {

// The failure's message; for a Boost system error, without the category and
// source location the library appends ("bind: Address already in use", not
// "bind: Address already in use [system:98 at /usr/include/boost/...]").
std::string error_text(const std::exception& e);

}  // namespace cvg
