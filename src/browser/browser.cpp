#include "browser/browser.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"

#include <unistd.h>

#include <algorithm>

namespace cvg::browser {

namespace {

// All three are in seconds: the limit for the first answer after the start, the limit for an
// orderly close, and the longest single read in wait().
constexpr double kConnectTimeout = 60.0;
constexpr double kCloseWait = 10.0;
constexpr double kWaitSlice = 0.1;

// A missing member and one that is not a string both give "", so callers need a single test for
// either.
std::string text_at(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Returns a reference into `o`, or to a shared empty object, which lets lookups be chained without
// checks. The result must not outlive `o`.
const json::object& object_at(const json::object& o, std::string_view key) {
  static const json::object empty;
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : empty;
}

// The request body as the request event carries it: the entries' bytes when
// given (exact), else the text form.
std::optional<std::string> post_data_of(const json::object& request) {
  if (const json::value* entries = request.if_contains("postDataEntries"); entries && entries->is_array()) {
    std::string bytes;
    // Tells a body of zero bytes from no usable entry at all; in the second case the text form is
    // tried.
    bool any = false;
    for (const auto& e : entries->as_array()) {
      if (!e.is_object()) continue;
      if (auto decoded = ids::base64_decode_lenient(json::str_or(e, "bytes"))) {
        bytes += *decoded;
        any = true;
      }
    }
    if (any) return bytes;
  }
  if (const json::value* text = request.if_contains("postData"); text && text->is_string())
    return std::string(text->as_string());
  return std::nullopt;
}

// A body member of an answer, which says whether it is base64.
std::optional<std::string> decoded_body(const json::object& answer, std::string_view key) {
  // A missing member counts as an empty body. nullopt comes only from base64 text that cannot be
  // decoded.
  std::string body = text_at(answer, key);
  const json::value* b64 = answer.if_contains("base64Encoded");
  if (b64 && b64->is_bool() && b64->as_bool()) return ids::base64_decode_lenient(body);
  return body;
}

// The pipe switch is what makes the process speak the protocol on the descriptor that cdp_ uses.
// The caller's own arguments follow the fixed ones.
std::vector<std::string> launch_args(const LaunchOptions& o, const std::string& profile_dir) {
  std::vector<std::string> args{"--remote-debugging-pipe", "--user-data-dir=" + profile_dir, "--no-first-run",
                                "--no-default-browser-check"};
  if (o.headless) {
    args.push_back("--headless=new");
    args.push_back("--mute-audio");
    // Chromium refuses to run as root inside its sandbox.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
  }
  args.insert(args.end(), o.args.begin(), o.args.end());
  // A persistent context starts with one page; a browser for fresh contexts
  // opens no window of its own.
  args.push_back(o.user_data_dir ? "about:blank" : "--no-startup-window");
  return args;
}

}  // namespace

std::unique_ptr<Browser> Browser::launch(const LaunchOptions& options) {
  auto exe = find_browser(options.channel);
  if (!exe) {
    const std::string which = options.channel.empty() ? "Chromium" : "browser channel '" + options.channel + "'";
    throw BrowserDriverMissing(which + " is not installed on this machine");
  }
  if (options.user_data_dir) {
    // Chromium would hand this run's window to the browser holding the
    // profile and exit; the window must be this run's own.
    if (auto pid = profile_holder(*options.user_data_dir))
      throw BrowserDriverMissing("the browser profile " + *options.user_data_dir +
                                     " is in use by another browser (pid " + std::to_string(*pid) + ")",
                                 BrowserFailure::profile_in_use);
  }
  std::unique_ptr<leftovers::TempFolder> dir;
  try {
    dir = std::make_unique<leftovers::TempFolder>("cvg-browser-");
  } catch (const std::runtime_error& e) {
    throw BrowserDriverMissing(e.what());
  }
  const std::string profile = options.user_data_dir.value_or(dir->path() + "/profile");
  auto process = std::make_unique<BrowserProcess>(*exe, launch_args(options, profile), dir->path() + "/browser.log",
                                                  dir->path());
  BrowserProcess* proc = process.get();
  std::unique_ptr<Browser> b(new Browser(std::move(dir), std::move(process)));
  try {
    b->cdp_.call("Browser.getVersion", {}, {}, kConnectTimeout);
    json::object discover;
    discover["discover"] = true;
    b->call("Target.setDiscoverTargets", std::move(discover));
    json::object attach;
    attach["autoAttach"] = true;
    attach["waitForDebuggerOnStart"] = false;
    attach["flatten"] = true;
    b->call("Target.setAutoAttach", std::move(attach));
  } catch (const std::exception& e) {
    proc->stop(0);
    std::string tail = proc->output_tail();
    throw BrowserDriverMissing("browser did not start (" + *exe + "): " + (tail.empty() ? e.what() : tail),
                               start_failure_kind(tail));
  }
  return b;
}

Browser::Browser(std::unique_ptr<leftovers::TempFolder> dir, std::unique_ptr<BrowserProcess> process)
    : dir_(std::move(dir)), process_(std::move(process)), cdp_(process_->fd()) {}

Browser::~Browser() {
  if (process_) process_->stop(0);
}

// Translates the connection's error type, so that most of this class has one exception to deal
// with. wait() and close() use cdp_ directly and catch CdpError themselves.
json::object Browser::call(std::string_view method, json::object params, std::string_view session) {
  try {
    return cdp_.call(method, std::move(params), session);
  } catch (const CdpError& e) {
    throw BrowserDriverMissing(e.what());
  }
}

void Browser::dispatch() {
  if (dispatching_) return;  // a handler's own calls queue events; the loop below takes them
  dispatching_ = true;
  json::object event;
  try {
    while (cdp_.next_event(event)) handle(event);
  } catch (...) {
    // Without this reset a single exception would leave the flag set, and every later dispatch()
    // would return at once.
    dispatching_ = false;
    throw;
  }
  dispatching_ = false;
}

// An empty `context` stands for the browser's default one. Its id is not known here, so it is
// recognised by exclusion: any context that new_context() did not create belongs to it.
bool Browser::in_context(const std::string& target_context, const std::string& context) const {
  if (!context.empty()) return target_context == context;
  return std::find(created_contexts_.begin(), created_contexts_.end(), target_context) == created_contexts_.end();
}

// Applies one event to the stored state. A target's creation and its attachment may come in either
// order, so both branches create the entry when it is missing and fill in the type and context.
void Browser::handle(const json::object& event) {
  const std::string method = text_at(event, "method");
  const json::object& params = object_at(event, "params");
  const std::string session = text_at(event, "sessionId");

  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const json::object& info = object_at(params, "targetInfo");
    Target& t = targets_[text_at(info, "targetId")];
    t.type = text_at(info, "type");
    t.context = text_at(info, "browserContextId");
  } else if (method == "Target.targetDestroyed") {
    const std::string id = text_at(params, "targetId");
    // Kept after the entry in targets_ is gone, so that wait() can tell a closed page from one it
    // has not heard of yet.
    destroyed_.insert(id);
    targets_.erase(id);
  } else if (method == "Target.attachedToTarget") {
    const json::object& info = object_at(params, "targetInfo");
    const std::string id = text_at(info, "targetId");
    const std::string sid = text_at(params, "sessionId");
    Target& t = targets_[id];
    t.type = text_at(info, "type");
    t.context = text_at(info, "browserContextId");
    // The first session of a page is the one its network events are taken
    // from; a second one would report every response twice.
    if (!t.session.empty()) return;
    t.session = sid;
    if (watching_ && t.type == "page" && in_context(t.context, watched_context_)) enable_network(sid);
  } else if (method == "Target.detachedFromTarget") {
    const std::string sid = text_at(params, "sessionId");
    // Clearing the session makes session_for() attach afresh when the page is used again. The
    // requests still pending on the old session are dropped, as their events can no longer arrive.
    for (auto& [id, t] : targets_)
      if (t.session == sid) t.session.clear();
    requests_.erase(sid);
    network_sessions_.erase(sid);
  } else if (method == "Network.requestWillBeSent") {
    const json::object& request = object_at(params, "request");
    Pending p;
    p.url = text_at(request, "url");
    p.method = text_at(request, "method");
    p.request_headers = object_at(request, "headers");
    p.post_data = post_data_of(request);
    if (const json::value* has = request.if_contains("hasPostData"); has && has->is_bool()) p.has_post_data = has->as_bool();
    // A request id seen again, as happens on a redirect, replaces the earlier entry, so the
    // response is matched with the latest URL and headers.
    requests_[session][text_at(params, "requestId")] = std::move(p);
  } else if (method == "Network.responseReceived") {
    auto& pending = requests_[session];
    auto it = pending.find(text_at(params, "requestId"));
    // The request went out before network events were enabled for this session, so there is no URL
    // or method to report.
    if (it == pending.end()) return;
    const json::object& response = object_at(params, "response");
    it->second.responded = true;
    it->second.ts = clock::unix_now_real();
    if (const json::value* s = response.if_contains("status"); s && s->is_number()) it->second.status = static_cast<int>(s->to_number<double>());
    it->second.response_headers = object_at(response, "headers");
    // The entry stays in the map during the handler. Protocol calls the handler makes only queue
    // further events while dispatching_ is set, so the reference passed here is not erased under
    // it.
    hand_over(session, it->first, it->second);
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    finish(session, text_at(params, "requestId"), method == "Network.loadingFinished");
  }
}

void Browser::enable_network(const std::string& session) {
  // The insertion doubles as the test for "already enabled", so repeated calls from handle(),
  // session_for() and on_response() send the command once per session.
  if (session.empty() || !network_sessions_.insert(session).second) return;
  json::object params;
  // 1048576 bytes. A longer body is left out of the request event, and request_body then asks the
  // browser for it.
  params["maxPostDataSize"] = 1 << 20;
  try {
    call("Network.enable", std::move(params), session);
  } catch (const BrowserDriverMissing&) {
    network_sessions_.erase(session);  // a page that went away meanwhile
  }
}

// A response is handed over as soon as it arrives: an answer that streams
// until the page goes away is recorded too, without its body.
void Browser::hand_over(const std::string& session, const std::string& request_id, Pending& p) {
  if (!handler_) return;
  ResponseInfo info;
  // Request ids are kept per session, so the session is part of the key. finish() builds the same
  // string, which lets the body handler match a body with its response.
  info.id = session + "/" + request_id;
  info.ts = p.ts;
  info.url = p.url;
  info.method = p.method;
  info.request_headers = p.request_headers;
  info.status = p.status;
  info.response_headers = p.response_headers;
  const bool has_post = p.has_post_data;
  // Everything but `this` is captured by copy, since finish() erases the pending entry. The
  // function may therefore be called later, but not after the Browser is destroyed. It returns the
  // body from the event if there was one, nullopt if the request had none, and otherwise fetches
  // it.
  info.request_body = [this, session, request_id, post = p.post_data, has_post]() -> std::optional<std::string> {
    if (post) return post;
    if (!has_post) return std::nullopt;
    json::object params;
    params["requestId"] = request_id;
    try {
      json::object r = call("Network.getRequestPostData", std::move(params), session);
      return decoded_body(r, "postData");
    } catch (const BrowserDriverMissing&) {
      return std::nullopt;
    }
  };
  try {
    handler_(info);
  } catch (...) {
    // A response the handler cannot take is dropped; the others go on.
  }
}

// Ends a request. The body handler runs only for a load that completed after a response was
// reported; failed loads are just forgotten.
void Browser::finish(const std::string& session, const std::string& request_id, bool finished) {
  auto by_session = requests_.find(session);
  if (by_session == requests_.end()) return;
  auto it = by_session->second.find(request_id);
  if (it == by_session->second.end()) return;
  // Copied out first, because the next line destroys the entry.
  const bool responded = it->second.responded;
  by_session->second.erase(it);
  if (!finished || !responded || !body_handler_) return;

  std::optional<std::string> body;
  json::object params;
  params["requestId"] = request_id;
  try {
    // The body can be fetched only now that loading has finished. If the fetch fails, the handler
    // is still called, with nullopt, so it learns that the response is complete.
    json::object r = call("Network.getResponseBody", std::move(params), session);
    body = decoded_body(r, "body");
  } catch (const BrowserDriverMissing&) {
  }
  try {
    body_handler_(session + "/" + request_id, std::move(body));
  } catch (...) {
  }
}

std::string Browser::new_context() {
  json::object r = call("Target.createBrowserContext", {});
  std::string id = text_at(r, "browserContextId");
  // Remembered so that in_context() does not count its pages as part of the default context.
  created_contexts_.push_back(id);
  return id;
}

// Asks the browser for the current targets instead of reading targets_, which knows only the
// events handled so far. Workers, frames and other target types are filtered out.
std::vector<std::string> Browser::pages(const std::string& context) {
  dispatch();
  json::object r = call("Target.getTargets", {});
  std::vector<std::string> out;
  if (const json::value* infos = r.if_contains("targetInfos"); infos && infos->is_array()) {
    for (const auto& v : infos->as_array()) {
      if (!v.is_object()) continue;
      const auto& info = v.as_object();
      if (text_at(info, "type") != "page") continue;
      if (!in_context(text_at(info, "browserContextId"), context)) continue;
      out.push_back(text_at(info, "targetId"));
    }
  }
  return out;
}

// Returns the target id, by which the other methods name a page. Its session comes from
// auto-attach or, failing that, from session_for().
std::string Browser::new_page(const std::string& context) {
  json::object params;
  params["url"] = "about:blank";
  if (!context.empty()) params["browserContextId"] = context;
  json::object r = call("Target.createTarget", std::move(params));
  return text_at(r, "targetId");
}

// Uses the session that auto-attach supplied when there is one, and attaches explicitly otherwise.
std::string Browser::session_for(const std::string& page) {
  dispatch();
  if (auto it = targets_.find(page); it != targets_.end() && !it->second.session.empty()) return it->second.session;
  json::object params;
  params["targetId"] = page;
  params["flatten"] = true;
  json::object r = call("Target.attachToTarget", std::move(params));
  std::string sid = text_at(r, "sessionId");
  Target& t = targets_[page];
  if (!t.session.empty()) return t.session;  // auto-attached meanwhile
  // Stored before the attach event of this same session is handled, so handle() finds the page
  // already attached and keeps this one.
  t.session = sid;
  if (watching_ && in_context(t.context, watched_context_)) enable_network(sid);
  return sid;
}

void Browser::navigate(const std::string& page, const std::string& url) {
  const std::string session = session_for(page);
  json::object params;
  params["url"] = url;
  json::object r = call("Page.navigate", std::move(params), session);
  // A failed navigation, such as an unresolved host name, is still a successful protocol call; the
  // failure shows only in errorText.
  if (std::string err = text_at(r, "errorText"); !err.empty())
    throw BrowserDriverMissing("navigating to " + url + " failed: " + err);
  dispatch();
}

// Handles events for the given time, and is where responses get delivered while a page loads. For
// 250 ms the reads last at most 0.1, 0.1 and then 0.05 s; with 0 the queue is worked off once and
// the call returns.
void Browser::wait(const std::string& page, int milliseconds) {
  const double deadline = clock::monotonic() + milliseconds / 1000.0;
  for (;;) {
    dispatch();
    // Tested after the events and before the deadline, so a page closed in the last slice is
    // reported rather than taken for a normal end of the wait.
    if (destroyed_.count(page)) throw BrowserDriverMissing("the page has been closed", BrowserFailure::window_closed);
    const double left = deadline - clock::monotonic();
    if (left <= 0) return;
    try {
      cdp_.pump(std::min(left, kWaitSlice));
    } catch (const CdpError& e) {
      // What arrived before the browser went away is still handled (the
      // responses then come without bodies).
      dispatch();
      throw BrowserDriverMissing(e.what(), BrowserFailure::window_closed);
    }
  }
}

json::array Browser::cookies(const std::string& context) {
  json::object params;
  // Left out for the default context, which the browser assumes when no id is given.
  if (!context.empty()) params["browserContextId"] = context;
  json::object r = call("Storage.getCookies", std::move(params));
  dispatch();
  if (const json::value* list = r.if_contains("cookies"); list && list->is_array()) return list->as_array();
  return {};
}

// Collects the cookies and the local storage of a context into one JSON object with the members
// "cookies" and "origins". Local storage can only be read from inside a page, so origins without
// an open page do not appear.
json::object Browser::storage_state(const std::string& context) {
  json::array cookies_out;
  for (const auto& v : cookies(context)) {
    if (!v.is_object()) continue;
    const auto& c = v.as_object();
    json::object out;
    out["name"] = text_at(c, "name");
    out["value"] = text_at(c, "value");
    out["domain"] = text_at(c, "domain");
    out["path"] = text_at(c, "path");
    const json::value* expires = c.if_contains("expires");
    const json::value* session = c.if_contains("session");
    // Session cookies, and those without a numeric expiry, get -1; other values are passed on
    // unchanged.
    out["expires"] = (session && session->is_bool() && session->as_bool()) || !expires || !expires->is_number()
                         ? json::value(-1)
                         : *expires;
    const json::value* http_only = c.if_contains("httpOnly");
    const json::value* secure = c.if_contains("secure");
    out["httpOnly"] = http_only && http_only->is_bool() && http_only->as_bool();
    out["secure"] = secure && secure->is_bool() && secure->as_bool();
    std::string same_site = text_at(c, "sameSite");
    // The browser omits the member when the site set no policy; "Lax" is filled in.
    out["sameSite"] = same_site.empty() ? "Lax" : same_site;
    cookies_out.push_back(std::move(out));
  }

  // Each open page's origin with its local storage; a page that cannot be
  // read (closed meanwhile, not a web origin) is left out.
  json::array origins;
  for (const auto& page : pages(context)) {
    try {
      json::object params;
      // The script gives null for an opaque origin such as that of about:blank, whose
      // location.origin is the text 'null', and when storage access throws.
      params["expression"] =
          "(() => { try { const o = location.origin; if (!o || o === 'null') return null;"
          " return {origin: o, localStorage: Object.keys(localStorage).map(k => ({name: k, value: localStorage.getItem(k)}))};"
          " } catch (e) { return null; } })()";
      // Returns the object itself as JSON; otherwise the answer would hold only a remote handle.
      params["returnByValue"] = true;
      json::object r = call("Runtime.evaluate", std::move(params), session_for(page));
      const json::value* value = object_at(r, "result").if_contains("value");
      if (!value || !value->is_object()) continue;
      const json::value* items = value->as_object().if_contains("localStorage");
      if (!items || !items->is_array() || items->as_array().empty()) continue;
      bool seen = false;
      // Pages of one origin in the same context share their local storage, so the first one read
      // stands for them all.
      for (const auto& o : origins) seen = seen || json::str_or(o, "origin") == json::str_or(*value, "origin");
      if (!seen) origins.push_back(*value);
    } catch (const BrowserDriverMissing&) {
    }
  }
  json::object state;
  state["cookies"] = std::move(cookies_out);
  state["origins"] = std::move(origins);
  return state;
}

// Sets the one watcher, replacing an earlier one. The handlers and the flag are set before the
// loop because pages() and session_for() dispatch events, and a page attached during that time
// must already be watched. Pages opened later are enabled as they attach.
void Browser::on_response(const std::string& context, ResponseHandler handler, BodyHandler on_body) {
  handler_ = std::move(handler);
  body_handler_ = std::move(on_body);
  watched_context_ = context;
  watching_ = true;
  for (const auto& page : pages(context)) enable_network(session_for(page));
}

void Browser::close_context(const std::string& context) {
  // The default context cannot be disposed of; it ends with the browser.
  if (context.empty()) return;
  json::object params;
  params["browserContextId"] = context;
  call("Target.disposeBrowserContext", std::move(params));
  created_contexts_.erase(std::remove(created_contexts_.begin(), created_contexts_.end(), context),
                          created_contexts_.end());
}

bool Browser::gone() { return cdp_.closed() || !process_ || !process_->running(); }

// Asks the browser to exit, then stops the process, giving each step up to 10 seconds. Resetting
// process_ makes a second call and the destructor do nothing, and gone() true.
void Browser::close() {
  if (!process_) return;
  try {
    if (!cdp_.closed()) cdp_.call("Browser.close", {}, {}, kCloseWait);
  } catch (const CdpError&) {
    // The browser may exit before it answers.
  }
  process_->stop(kCloseWait);
  process_.reset();
}

}  // namespace cvg::browser
