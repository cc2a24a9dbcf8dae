/*
 * Builds the HTTP API's chain steps: cache headers for chosen paths, static folder serving, and
 * the desktop API's host, origin and state-change checks. Each factory returns a callable that
 * either answers the request itself (a 403 or a 302) or passes it to next. DontCache always calls
 * next, after setting its headers when the path matches. All handlers from one StateChangeGuard
 * share one RefusalLog through a shared_ptr, so its warning rate limit spans every handler the
 * guard wraps.
 */
#include "routes/middleware.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "concurrency/once_per.h"
#include "logging/log.h"
#include "routes/answers.h"
#include "routes/paths.h"
#include "utils/desktop_origin.h"

namespace routes {
namespace {

constexpr char kAnotherOriginText[] =
    "403 forbidden: the desktop API answers no page of another origin";

// A pattern that failed to compile counts as no match and is never handed to RE2 matching.
bool FullMatch(const RE2& pattern, const std::string& path) {
  return pattern.ok() && RE2::FullMatch(path, pattern);
}

// RE2 does not log compile errors for listed patterns; FullMatch rejects those patterns through
// ok().
RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

void SetNoCacheHeaders(net::ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-cache, no-store, must-revalidate");
  w.header().Set("Pragma", "no-cache");
  w.header().Set("Expires", "0");
}

enum class Kind { kMissing, kFile, kFolder };

Kind KindOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Kind::kMissing;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  // Devices, sockets and pipes are nothing to serve.
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  return Kind::kMissing;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool pathIsIncluded(const std::string& path, const std::vector<std::string>& paths) {
  for (const std::string& listed : paths) {
    // Each pattern is compiled again on every call, whereas DontCache compiles its list once.
    RE2 pattern(listed, QuietOptions());
    if (FullMatch(pattern, path)) return true;
  }
  return false;
}

net::Middleware DontCache(std::vector<std::string> paths) {
  // Compiled once: the list is fixed when the chain is built.
  auto patterns = std::make_shared<std::vector<std::unique_ptr<RE2>>>();
  for (const std::string& listed : paths) {
    patterns->push_back(std::make_unique<RE2>(listed, QuietOptions()));
  }
  return [patterns](net::ResponseWriter& w, net::Request& request, const net::Handler& next) {
    for (const auto& pattern : *patterns) {
      if (FullMatch(*pattern, request.path)) {
        SetNoCacheHeaders(w);
        break;
      }
    }
    next(w, request);
  };
}

void StaticHandler::ServeHTTP(net::ResponseWriter& w, net::Request& request,
                              const net::Handler& next) const {
  if (request.method != "GET" && request.method != "HEAD") return next(w, request);
  std::string_view file = request.path;
  if (!prefix.empty()) {
    if (file.substr(0, prefix.size()) != prefix) return next(w, request);
    file.remove_prefix(prefix.size());
    // With prefix "/static", "/staticfoo" falls through while "/static" and "/static/x" go on.
    if (!file.empty() && file.front() != '/') return next(w, request);
  }
  // A NUL byte would cut the C string given to stat, so such paths fall through.
  if (file.find('\0') != std::string_view::npos) return next(w, request);

  // Rooting the path before cleaning makes ".." stop at "/", so "/../x" resolves to "/x" and stays
  // under folder.
  std::string relative = CleanPath("/" + std::string(file));
  if (relative.size() > 1 && relative.back() == '/') relative.pop_back();
  // With folder "www", relative "/a" gives "www/a", and the root "/" maps to "www" itself.
  std::string full = folder + (relative == "/" ? "" : relative);
  switch (KindOf(full)) {
    case Kind::kMissing:
      return next(w, request);
    case Kind::kFile:
      return net::ServeFile(w, request, full);
    case Kind::kFolder:
      break;
  }
  // A folder named without a trailing "/" is answered 302; "/" is appended to the request path
  // before cleaning and escaping.
  if (request.path.empty() || request.path.back() != '/') {
    w.header().Set("Location", EscapePath(CleanPath(request.path + "/")));
    w.WriteHeader(302);
    return;
  }
  std::string index = full + "/" + index_file;
  // A folder without a regular index file falls through; no listing is produced.
  if (KindOf(index) != Kind::kFile) return next(w, request);
  net::ServeFile(w, request, index);
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  // For a bracketed IPv6 host, anything after "]" must be ":" plus digits, and only "[::1]"
  // passes.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  // The first colon splits off the port, so an unbracketed "::1" gives an empty name and fails.
  // "localhost:" passes because AllDigits accepts the empty string.
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!AllDigits(host.substr(colon + 1))) return false;
  }
  // EqualsIgnoringCase lowers only its first argument, so the literal must stay lowercase.
  return EqualsIgnoringCase(name, "localhost") || name == "127.0.0.1";
}

net::Middleware RequireLoopbackHost() {
  return [](net::ResponseWriter& w, net::Request& request, const net::Handler& next) {
    // The parsed request host is preferred; the Host header is used only when it is empty.
    std::string host = request.host.empty() ? request.headers.Get("Host") : request.host;
    if (!IsLoopbackHost(host)) {
      WriteTextAnswer(w, 403, "403 forbidden: the desktop API answers only requests to localhost");
      return;
    }
    next(w, request);
  };
}

net::Middleware RequireDesktopOrigin() {
  return [](net::ResponseWriter& w, net::Request& request, const net::Handler& next) {
    if (!utils::DesktopOriginAllowed(request)) {
      WriteTextAnswer(w, 403, kAnotherOriginText);
      return;
    }
    next(w, request);
  };
}

bool FromAPageOfAnotherSite(const net::Request& request) {
  if (!request.headers.Has("Sec-Fetch-Site")) return false;
  const std::string site = request.headers.Get("Sec-Fetch-Site");
  if (site == "same-origin" || site == "none") return false;
  // A cross-site mark is excused only when an Origin is present and accepted. Checking Has first
  // matters, because DesktopOriginAllowed also accepts a request with no Origin.
  return !(request.headers.Has("Origin") && utils::DesktopOriginAllowed(request));
}

bool StartedByTheBrowser(const net::Request& request) {
  return request.headers.Get("Sec-Fetch-Site") == "none";
}

bool IsSpeculative(const net::Request& request) {
  if (request.headers.Has("Sec-Purpose")) return true;
  // Lowercases the header value and looks for each word as a substring, so "Prefetch;anything"
  // counts.
  const auto says = [&](std::string_view name, std::initializer_list<std::string_view> words) {
    if (!request.headers.Has(name)) return false;
    std::string value = request.headers.Get(name);
    for (char& c : value) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (std::string_view word : words) {
      if (value.find(word) != std::string::npos) return true;
    }
    return false;
  };
  return says("Purpose", {"prefetch", "prerender"}) || says("X-Moz", {"prefetch"});
}

struct StateChangeGuard::RefusalLog {
  concurrency::OncePer due{std::chrono::minutes(1)};
};

StateChangeGuard::StateChangeGuard() : log_(std::make_shared<RefusalLog>()) {}

net::Handler StateChangeGuard::operator()(net::Handler handler) const {
  // The callable holds its own copy of the shared_ptr, so the log state outlives the guard.
  return [log = log_, handler = std::move(handler)](net::ResponseWriter& w, net::Request& r) {
    if (!FromAPageOfAnotherSite(r) && !StartedByTheBrowser(r) && !IsSpeculative(r)) {
      return handler(w, r);
    }
    // Only the warning is rate limited; every refused request still gets the 403 below.
    if (log->due.Due()) {
      logging::WithFields({{"method", r.method},
                           {"path", logging::Excerpt(r.path)},
                           {"sec_fetch_site", logging::Excerpt(r.headers.Get("Sec-Fetch-Site"))},
                           {"sec_purpose", logging::Excerpt(r.headers.Get("Sec-Purpose"))}})
          .Warn(
              "Refused a request that a page of another site sent; more are not logged "
              "for a minute");
    }
    WriteTextAnswer(w, 403, kAnotherOriginText);
  };
}

}  // namespace routes
