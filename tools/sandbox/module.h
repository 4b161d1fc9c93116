// What a simulated service (a module of the sandbox) is made of: the
// request it is handed, the reply it fills, the router it registers its
// routes with, and the Module interface the Sandbox drives it through.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ox::sandbox {

using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused before parsing: copying and writing
// a JSON value recurse once per level, so a body of a million "[" would
// otherwise end the sandbox on a stack overflow.
inline constexpr size_t kMaxJsonDepth = 64;

// `text` as JSON; discarded (is_discarded()) when it is not JSON or nests
// deeper than kMaxJsonDepth. Every body from outside is read through it.
inline Json ParseJson(std::string_view text) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return Json(Json::value_t::discarded);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// One request as a module handler sees it: method and path as sent, the
// body already decoded (gunzipped).
struct Call {
  std::string method;
  std::string path;    // without the query, percent-decoding undone
  std::string target;  // the request target as sent, query included
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> match;  // the route's regex groups; [0] = path

  // The first value of a header (names compare case-insensitively), or "".
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, or "".
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const { return query.contains(name); }
};

// A module handler's answer. A Reply with an empty body is sent with
// "Content-Length: 0".
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  void SetJson(int code, const Json& value) {
    status = code;
    // Invalid UTF-8 (a recorded binary body) is replaced, never thrown.
    body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    content_type = "application/json";
  }
  // {"error": message} with the status, the form every module uses for
  // failures.
  void SetError(int code, std::string_view message) {
    SetJson(code, Json{{"error", message}});
  }
};

using Handler = std::function<void(const Call&, Reply&)>;

// Where modules register their routes. A route's pattern is an ECMAScript
// regex that must match the whole path; its groups reach the handler in
// Call::match. Control routes (paths under "/_sandbox/") and pages are
// neither recorded nor subject to faults, and need no token.
class Router {
 public:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
    bool control = false;  // a control route or a page
    bool page = false;
  };

  void Add(std::string method, const std::string& pattern, Handler handler) {
    const bool control = pattern.starts_with("/_sandbox/");
    routes_.push_back(
        {std::move(method), std::regex(pattern), std::move(handler), control});
  }
  // A page for people (GET) at a path outside "/_sandbox/", such as "/":
  // served like a control route, so looking at it changes no record.
  void AddPage(const std::string& pattern, Handler handler) {
    routes_.push_back(
        {"GET", std::regex(pattern), std::move(handler), true, true});
  }
  bool IsPage(const std::string& method, const std::string& path) const {
    if (method != "GET") return false;
    return std::ranges::any_of(routes_, [&](const Route& r) {
      return r.page && std::regex_match(path, r.pattern);
    });
  }
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// One simulated service. A module keeps its own lock; its handlers are
// called concurrently from the server's threads.
class Module {
 public:
  virtual ~Module() = default;
  // Key of the module's state in /_sandbox/state, and its control prefix
  // "/_sandbox/<name>/".
  virtual std::string Name() const = 0;
  // Called once, by the Sandbox's constructor.
  virtual void Register(Router& router) = 0;
  // A JSON dump of everything the module holds.
  virtual Json State() const = 0;
  // Back to the state the module started with (its seeds included).
  virtual void Reset() = 0;
  // A second target that faults may match for this request, for services
  // whose requests all share one path (the cloud APIs: "/cloud/docdb/
  // DescribeDBInstances"); "" when the module does not serve the request.
  virtual std::string FaultTarget(const Call& call) const { return ""; }
};

}  // namespace ox::sandbox
