// A Beast response as the end-to-end tests read it.
#pragma once

#include "support.hpp"

#include <boost/beast/http.hpp>

namespace e2e {

// Status, headers with lower-case names, and body.
HttpReply to_http_reply(boost::beast::http::response<boost::beast::http::string_body> res);

}  // namespace e2e
