/*
 * Compiles path templates into anchored RE2 expressions and dispatches each request to the first
 * route whose prefix, method list and expression all match. Add and AddUpload both go through
 * AddRoute, which ends the process on a malformed template. ServeHTTP, CheckHead and TakesUpload
 * each require the path to be in clean form, then call Match, which is the only place route
 * variables are filled. routes_ owns the routes and is only read once registration is done.
 */
#include "routes/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "routes/answers.h"
#include "routes/paths.h"

namespace routes {

// One registered route. AddRoute sets every field, and Match only reads them.
struct Router::Route {
  std::vector<std::string> methods;
  // The template's text before its first variable: a path that does not
  // start with it cannot match, and is passed over without the expression.
  std::string prefix;
  std::unique_ptr<RE2> pattern;
  // Variable names with their capture group numbers in `pattern`.
  std::vector<std::pair<std::string, int>> vars;
  net::Handler handler;
  HeadCheck check;  // may be empty
  // Set only through AddUpload; TakesUpload reports it so that the server can stream the body to a
  // file.
  bool upload = false;
};

namespace {

// Prints the template and the reason to standard error, then aborts; the death test matches this
// text.
[[noreturn]] void BadTemplate(std::string_view path_template, std::string_view why) {
  std::fprintf(stderr, "route template \"%.*s\": %.*s\n", static_cast<int>(path_template.size()),
               path_template.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// Turns a template into an anchored expression; each variable becomes the
// named group "vN" so that groups inside a variable's own expression do not
// shift the numbering.
std::string TemplateToExpression(std::string_view path_template, std::vector<std::string>* names) {
  // The leading ^ and trailing $ anchor the whole path, just as Match's ANCHOR_BOTH does.
  std::string expression = "^";
  size_t i = 0;
  while (i < path_template.size()) {
    size_t open = path_template.find('{', i);
    size_t close_stray = path_template.find('}', i);
    // A '}' before the next '{' closes nothing. When no '{' remains, open is npos (the largest
    // value), so any '}' at all is stray, e.g. "/a}b".
    if (close_stray < open) BadTemplate(path_template, "unbalanced braces");
    if (open == std::string_view::npos) {
      // Literal text is quoted so that characters such as '.' match only themselves.
      expression += RE2::QuoteMeta(path_template.substr(i));
      break;
    }
    expression += RE2::QuoteMeta(path_template.substr(i, open - i));
    // The variable ends at the brace that balances its opening one, so that
    // an expression may hold counted repeats such as "[0-9]{4}".
    int depth = 0;
    size_t end = open;
    // For "{year:[0-9]{4}}", depth goes 1, then 2, back to 1 at the inner '}', and reaches 0 at
    // the last '}', which ends the variable.
    for (; end < path_template.size(); ++end) {
      if (path_template[end] == '{') ++depth;
      if (path_template[end] == '}' && --depth == 0) break;
    }
    // Reached only when the scan ran off the end with depth never returning to zero.
    if (end == path_template.size()) BadTemplate(path_template, "unbalanced braces");
    std::string_view body = path_template.substr(open + 1, end - open - 1);
    size_t colon = body.find(':');
    std::string name(body.substr(0, colon));
    // With no colon the variable takes one segment. Otherwise it takes everything after the first
    // colon, so the expression itself may contain colons.
    std::string pattern = colon == std::string_view::npos ? std::string("[^/]+")
                                                          : std::string(body.substr(colon + 1));
    if (name.empty() || pattern.empty()) BadTemplate(path_template, "empty variable");
    if (std::find(names->begin(), names->end(), name) != names->end()) {
      BadTemplate(path_template, "repeated variable name");
    }
    // The first variable becomes (?P<v0>...), the second v1, so each N matches that variable's
    // index in names.
    expression += "(?P<v" + std::to_string(names->size()) + ">" + pattern + ")";
    names->push_back(std::move(name));
    i = end + 1;
  }
  return expression + "$";
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Add(std::vector<std::string> methods, std::string_view path_template,
                 net::Handler handler, HeadCheck check) {
  AddRoute(std::move(methods), path_template, std::move(handler), std::move(check),
           /*upload=*/false);
}

void Router::AddUpload(std::vector<std::string> methods, std::string_view path_template,
                       net::Handler handler, HeadCheck check) {
  AddRoute(std::move(methods), path_template, std::move(handler), std::move(check),
           /*upload=*/true);
}

void Router::AddRoute(std::vector<std::string> methods, std::string_view path_template,
                      net::Handler handler, HeadCheck check, bool upload) {
  std::vector<std::string> names;
  std::string expression = TemplateToExpression(path_template, &names);
  RE2::Options options;
  options.set_log_errors(false);
  // RE2's own logging is turned off; a rejected expression, such as an unclosed '[', aborts
  // through BadTemplate with RE2's message.
  auto pattern = std::make_unique<RE2>(expression, options);
  if (!pattern->ok()) BadTemplate(path_template, pattern->error());
  auto route = std::make_unique<Route>();
  const std::map<std::string, int>& groups = pattern->NamedCapturingGroups();
  for (size_t n = 0; n < names.size(); ++n) {
    // Each variable's group number is looked up by its "vN" name. For "/a/{x:(b)}/{y}", x is group
    // 1 and y is group 3, not 2.
    route->vars.emplace_back(names[n], groups.at("v" + std::to_string(n)));
  }
  route->methods = std::move(methods);
  // The text up to the first '{', or the whole template when it has none, since npos as a length
  // takes the rest.
  route->prefix = std::string(path_template.substr(0, path_template.find('{')));
  route->pattern = std::move(pattern);
  route->handler = std::move(handler);
  route->check = std::move(check);
  route->upload = upload;
  routes_.push_back(std::move(route));
}

void Router::ServeHTTP(net::ResponseWriter& w, net::Request& request) const {
  std::string clean = CleanPath(request.path);
  // E.g. "/a//b?x=1" is redirected with Location "/a/b?x=1"; the clean path is escaped before it
  // goes into the header.
  if (clean != request.path) {
    std::string location = EscapePath(clean);
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  std::map<std::string, std::string> vars;
  // Variables are gathered in a local map and replace request.vars only when a route matched.
  if (const Route* route = Match(request, &vars)) {
    request.vars = std::move(vars);
    route->handler(w, request);
    return;
  }
  // Reached both for unknown paths and for known paths whose method no matching route lists.
  NotFound(w);
}

void Router::CheckHead(net::ResponseWriter& w, const net::Request& head) const {
  // ServeHTTP will redirect a path that is not clean, so no check runs for it here.
  if (CleanPath(head.path) != head.path) return;
  const Route* route = Match(head, nullptr);
  // The check's result is dropped: a check that refuses has already written its answer to w.
  if (route != nullptr && route->check) (void)route->check(w, head);
}

bool Router::TakesUpload(const net::Request& head) const {
  if (CleanPath(head.path) != head.path) return false;
  const Route* route = Match(head, nullptr);
  return route != nullptr && route->upload;
}

const Router::Route* Router::Match(const net::Request& request,
                                   std::map<std::string, std::string>* vars) const {
  const std::string_view path = request.path;
  for (const auto& route : routes_) {
    // The cheap prefix test comes first, so a path lacking a route's fixed text skips both the
    // method search and the expression.
    if (path.substr(0, route->prefix.size()) != route->prefix) continue;
    if (std::find(route->methods.begin(), route->methods.end(), request.method) ==
        route->methods.end()) {
      continue;
    }
    const RE2& pattern = *route->pattern;
    const int groups = pattern.NumberOfCapturingGroups();
    // Slot 0 receives the whole match, so groups + 1 slots let each group's index equal its
    // number.
    std::vector<re2::StringPiece> captures(groups + 1);
    if (!pattern.Match(request.path, 0, request.path.size(), RE2::ANCHOR_BOTH, captures.data(),
                       groups + 1)) {
      continue;
    }
    if (vars != nullptr) {
      // Cleared so that only the matching route's variables remain.
      vars->clear();
      for (const auto& [name, group] : route->vars) {
        (*vars)[name] = std::string(captures[group].data(), captures[group].size());
      }
    }
    return route.get();
  }
  return nullptr;
}

}  // namespace routes
