// A request router: routes of path templates and methods, tried in the order
// they were added. A template matches the whole decoded path; "{name}" takes
// one segment (one or more characters other than "/"), "{name:regex}" takes
// what the regular expression (RE2 syntax) matches, "/" included if it says
// so. Built once before serving; ServeHTTP is then safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace routes {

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
  void Add(std::vector<std::string> methods, std::string_view path_template, net::Handler handler);
  // As Add, for a route whose body is an upload (a file of any size): the
  // server streams it to a file as it arrives (TakesUpload).
  void AddUpload(std::vector<std::string> methods, std::string_view path_template,
                 net::Handler handler);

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

 private:
  struct Route;
  // The first route serving `request`'s method and path, with its
  // variables in `vars` when given; null when none does.
  const Route* Match(const net::Request& request, std::map<std::string, std::string>* vars) const;
  void AddRoute(std::vector<std::string> methods, std::string_view path_template,
                net::Handler handler, bool upload);
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace routes
