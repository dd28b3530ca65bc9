// A small driver for a Chromium-family browser over the DevTools protocol:
// launching it, browser contexts (a persistent profile or fresh ones), pages,
// navigation, waiting, cookies, storage state and every response of a context
// with its bodies. Synchronous: the thread that calls it drives the browser,
// and events (responses, closed pages) are handled while it waits.
//
// Every failure is a BrowserDriverMissing carrying the underlying text.
#pragma once

#include "browser/cdp.hpp"
#include "browser/process.hpp"
#include "core/json.hpp"
#include "core/leftovers.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cvg::browser {

struct LaunchOptions {
  std::string channel;                // "chrome", "msedge", or "" for Chromium
  bool headless = false;              // visible unless asked
  std::vector<std::string> args;      // further switches
  std::optional<std::string> user_data_dir;  // a persistent profile; else a temporary one
};

// One response seen in a context, handed over when its headers arrive. The
// request body is fetched on demand while the handler runs (nullopt when the
// browser cannot give it); the response body comes later, to the BodyHandler,
// and `response_body` is left empty by the browser.
struct ResponseInfo {
  std::string id;  // names the response to the BodyHandler
  double ts = 0;   // Unix time with fraction when the response arrived
  std::string url;
  std::string method;
  json::object request_headers;
  int status = 0;
  json::object response_headers;
  std::function<std::optional<std::string>()> request_body;
  std::function<std::optional<std::string>()> response_body;
};
using ResponseHandler = std::function<void(const ResponseInfo&)>;
// Receives a response's whole body (nullopt when the browser cannot give it)
// once its loading has finished. A body that never finishes (a stream still
// open when the page goes away, a failed load) is never handed over.
using BodyHandler = std::function<void(const std::string& id, std::optional<std::string> body)>;

// A context is named by its DevTools id; the empty id is the default context
// (the persistent profile's).
class Browser {
 public:
  // Starts the browser and connects to it. Throws BrowserDriverMissing.
  static std::unique_ptr<Browser> launch(const LaunchOptions& options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A new context without cookies or storage.
  std::string new_context();
  // The open pages (target ids) of a context, in the browser's order.
  std::vector<std::string> pages(const std::string& context);
  std::string new_page(const std::string& context);
  // Navigates and waits until the page has its new document.
  void navigate(const std::string& page, const std::string& url);
  // Waits, handling events; throws when the page or the browser is gone.
  void wait(const std::string& page, int milliseconds);
  // The context's cookies as the browser gives them (name, value, domain, ...).
  json::array cookies(const std::string& context);
  // {"cookies": [...], "origins": [{"origin", "localStorage": [{name, value}]}]}
  json::object storage_state(const std::string& context);
  // Calls `handler` for every response of the context's pages, present and
  // future, when it arrives, and `on_body` when its body has finished.
  void on_response(const std::string& context, ResponseHandler handler, BodyHandler on_body = {});
  void close_context(const std::string& context);
  // Closes the browser and waits (bounded) for it to exit.
  void close();
  // True once the browser has exited or closed its end of the pipe (the
  // operator closed its last window).
  bool gone();

 private:
  struct Target {
    std::string type;
    std::string context;
    std::string session;  // empty until attached
  };
  struct Pending {
    double ts = 0;
    std::string url, method;
    json::object request_headers;
    std::optional<std::string> post_data;  // as sent with the request event
    bool has_post_data = false;
    bool responded = false;
    int status = 0;
    json::object response_headers;
  };

  Browser(std::unique_ptr<leftovers::TempFolder> dir, std::unique_ptr<BrowserProcess> process);
  json::object call(std::string_view method, json::object params = {}, std::string_view session = {});
  void dispatch();
  void handle(const json::object& event);
  void enable_network(const std::string& session);
  void hand_over(const std::string& session, const std::string& request_id, Pending& p);
  void finish(const std::string& session, const std::string& request_id, bool finished);
  std::string session_for(const std::string& page);
  bool in_context(const std::string& target_context, const std::string& context) const;

  // The temporary profile (unless a kept one is used) and the browser's log;
  // outlives the process.
  std::unique_ptr<leftovers::TempFolder> dir_;
  std::unique_ptr<BrowserProcess> process_;
  CdpConnection cdp_;
  std::vector<std::string> created_contexts_;
  std::map<std::string, Target> targets_;  // by target id
  std::set<std::string> destroyed_;  // target ids of closed pages
  std::set<std::string> network_sessions_;
  std::map<std::string, std::map<std::string, Pending>> requests_;  // session -> request id -> record
  std::string watched_context_;
  bool watching_ = false;
  ResponseHandler handler_;
  BodyHandler body_handler_;
  bool dispatching_ = false;
};

}  // namespace cvg::browser
