#include "net/router.hpp"

#include <algorithm>

namespace cvg::net {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_param(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler) {
  Route r{std::move(method), pattern, {}, false, std::move(handler)};
  for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
  if (!r.segments.empty()) {
    auto& last = r.segments.back();
    if (last.size() > 7 && last.ends_with(":path}") && last.front() == '{') {
      last = "{" + last.substr(1, last.size() - 7) + "}";
      r.tail = true;
    }
  }
  routes_.push_back(std::move(r));
}

Router::Match Router::match(std::string_view method, std::string_view path,
                            std::map<std::string, std::string, std::less<>>& params) const {
  Match result;
  auto segs = split_path(path);
  for (const auto& r : routes_) {
    std::map<std::string, std::string, std::less<>> found;
    bool ok;
    if (r.tail) {
      ok = segs.size() >= r.segments.size();
    } else {
      ok = segs.size() == r.segments.size();
    }
    for (std::size_t i = 0; ok && i < r.segments.size(); ++i) {
      const auto& pat = r.segments[i];
      if (is_param(pat)) {
        std::string name = pat.substr(1, pat.size() - 2);
        if (r.tail && i + 1 == r.segments.size()) {
          // The rest of the path, segments joined back with "/".
          std::string rest;
          for (std::size_t k = i; k < segs.size(); ++k) {
            if (k > i) rest += '/';
            rest += segs[k];
          }
          found[name] = std::move(rest);
        } else if (segs[i].empty()) {
          ok = false;
        } else {
          found[name] = std::string(segs[i]);
        }
      } else if (pat != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    result.path_known = true;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) {
      result.handler = &r.handler;
      result.pattern = r.pattern;
      result.allowed.clear();
      params = std::move(found);
      return result;
    }
    if (std::find(result.allowed.begin(), result.allowed.end(), r.method) == result.allowed.end())
      result.allowed.push_back(r.method);
  }
  return result;
}

}  // namespace cvg::net
