// Routes by method and path, with "{name}" path parameters.
#pragma once

#include "net/http.hpp"

#include <deque>
#include <string>
#include <vector>

namespace cvg::net {

class Router {
 public:
  // `pattern` is a path like "/v1/files/{fid}/content"; a "{name}" segment
  // matches one non-empty segment. A pattern ending in "/{name:path}" matches
  // the rest of the path (for mounted file trees).
  void add(std::string method, std::string pattern, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // nullptr: no route for this path/method
    bool path_known = false;           // some route has this path (405 rather than 404)
    std::string_view pattern;          // the matched route's pattern
    std::vector<std::string> allowed;  // when no handler: the methods the path's routes serve
  };
  Match match(std::string_view method, std::string_view path,
              std::map<std::string, std::string, std::less<>>& params) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    bool tail = false;  // last segment swallows the rest of the path
    Handler handler;
  };
  std::deque<Route> routes_;  // a deque: patterns keep their addresses as routes are added
};

}  // namespace cvg::net
