// A request router: routes of path templates and methods, tried in the order
// they were added. A template matches the whole decoded path; "{name}" takes
// one segment (one or more characters other than "/"), "{name:regex}" takes
// what the regular expression (RE2 syntax) matches, "/" included if it says
// so. Built once before serving; ServeHTTP is then safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace routes {

// A route's check of a request by its head alone (no body read yet): true
// lets the request on; false when it has answered the request itself.
using HeadCheck = std::function<bool(net::ResponseWriter& w, const net::Request& head)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route after the ones added before. The template is a fixed part
  // of the program: a malformed one (unbalanced braces, an empty or repeated
  // variable name, a regular expression RE2 rejects) ends the process with
  // a line on standard error, so that tests catch it at once.
  // `check`, when given, is the check the handler makes first (the session
  // or the TeamId): CheckHead runs it before the body is read.
  void Add(std::vector<std::string> methods, std::string_view path_template, net::Handler handler,
           HeadCheck check = nullptr);
  // As Add, for a route whose body is an upload (a file of any size): the
  // server streams it to a file as it arrives (TakesUpload).
  void AddUpload(std::vector<std::string> methods, std::string_view path_template,
                 net::Handler handler, HeadCheck check = nullptr);

  // Whether the route that would serve a request with this head (method and
  // path; no body yet) was added with AddUpload; false for a path not in
  // clean form. Safe to call from a server's event loop: it never blocks.
  bool TakesUpload(const net::Request& head) const;

  // Serves a request: a path not in clean form (see CleanPath) is answered
  // 301 to the clean path with the query kept and no body; otherwise the
  // first route whose template matches the path and which lists the method
  // runs with request.vars holding its variables; when none does, the answer
  // is 404 "404 page not found" (also for a known path with another method).
  void ServeHTTP(net::ResponseWriter& w, net::Request& request) const;

  // Screens a request by its head before its body is read (a server's
  // net::ServerOptions::check_head): runs the check of the route that would
  // serve it, which answers a refusal; a request of no route, of a route
  // without a check, or of a path not in clean form is left unanswered, for
  // ServeHTTP once the body is in. May block (the check may read the store).
  void CheckHead(net::ResponseWriter& w, const net::Request& head) const;

 private:
  struct Route;
  // The first route serving `request`'s method and path, with its
  // variables in `vars` when given; null when none does.
  const Route* Match(const net::Request& request, std::map<std::string, std::string>* vars) const;
  void AddRoute(std::vector<std::string> methods, std::string_view path_template,
                net::Handler handler, HeadCheck check, bool upload);
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace routes
