/*
 * Implements the header list, query decoding and encoding, handler chaining, plain-text error
 * answers and file serving. Headers keeps fields as a vector of name/value pairs searched one by
 * one with case folding, so arrival order and repeated names survive. ServeOpenFile drives file
 * answers: it stats the descriptor, checks the conditional headers, parses byte ranges with
 * ParseRanges, then writes a whole, single-range or multipart/byteranges body through the
 * ResponseWriter. The descriptor is held by OwnedFd and passed to WriteOpenFile only on the
 * whole-file and single-range paths; otherwise it is closed when ServeOpenFile returns.
 */
#include "net/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

namespace net {
namespace {

// Folds each byte with std::tolower on its unsigned value before comparing. Strings of different
// length never match, so a prefix check against a shorter header simply fails.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (hex digits in either case) into bytes and, when plus_is_blank, '+' into a
// space; other bytes pass through. The result is built in a local string and moved into *out only
// on success, so a failed call leaves *out as it was. Example: "a%20b+c" gives "a b c" with
// plus_is_blank and "a b+c" without.
bool Unescape(std::string_view in, bool plus_is_blank, std::string* out) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Two bytes must follow the '%': for "bad%2" i is 3 and the size is 5, and 3 + 2 >= 5 fails
      // the whole decode.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
      result.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      result.push_back(' ');
    } else {
      result.push_back(c);
    }
  }
  *out = std::move(result);
  return true;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) values.push_back(v);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// Removing first and appending afterwards leaves exactly one field under the name, now at the end
// of the order rather than where the old one stood.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Keeps earlier fields of the same name, so repeated fields such as Set-Cookie each go out.
void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- Request ----

std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  // Splits raw_query on '&' and each piece at its first '='; a piece without '=' gets an empty
  // value, and empty pieces from "&&" or a trailing '&' are dropped. Both halves are decoded with
  // '+' as a blank. Example: "a=1&&flag&c=%2F" gives (a,"1"), (flag,""), (c,"/").
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // With no '&' left the last pair was just taken, so rest becomes empty and ends the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key, value;
    // Malformed pairs are skipped, as the usual query parsers do.
    if (!QueryUnescape(pair.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), &value)) continue;
    params.emplace_back(std::move(key), std::move(value));
  }
  return params;
}

// Reparses the whole query on every call and compares decoded names exactly, case included; the
// first occurrence wins, so "a=1&a=2" gives "1".
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return "";
}

// ---- escaping ----

bool PercentDecode(std::string_view in, std::string* out) { return Unescape(in, false, out); }
bool QueryUnescape(std::string_view in, std::string* out) { return Unescape(in, true, out); }

// Keeps characters std::isalnum accepts and "-_.~", turns a space into '+', and writes every other
// byte as '%' plus two uppercase hex digits, high nibble first: '/' (0x2F) becomes "%2F". '+'
// itself is escaped, so QueryUnescape reads it back as '+', not a space.
std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Chain ----

Handler Chain(std::vector<Middleware> steps, Handler last) {
  // Wraps from the last step backwards so steps[0] ends up outermost: for steps {A, B} and last L,
  // the result calls A with a next that calls B with next L. Each closure owns its step and the
  // rest of the chain; with no steps the result is last itself.
  Handler next = std::move(last);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    next = [step = std::move(*it), rest = std::move(next)](ResponseWriter& w, Request& r) {
      step(w, r, rest);
    };
  }
  return next;
}

// ---- Error ----

void Error(ResponseWriter& w, std::string_view text, int status) {
  // Drops any Content-Length set earlier for another body, since the text written here has its own
  // length.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

// ---- ServeFile ----

namespace {

// Looks only at the text from the last '.' when that dot follows the last '/', so a dot in a
// directory name ("/v1.2/readme") does not count. The extension matches without regard to case
// (".PNG" finds image/png); anything unknown is application/octet-stream.
std::string ContentTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  };
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string_view ext = std::string_view(path).substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (EqualFold(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

// Formats t as a GMT date. The one-entry cache is per thread, so it needs no locking.
std::string HttpDate(time_t t) {
  // Files are served again and again with the same time: keep the last one.
  thread_local time_t last_time = -1;
  thread_local std::string last_text;
  if (t == last_time) return last_text;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  last_time = t;
  last_text = buf;
  return last_text;
}

// Tries each format in turn and accepts it only if strptime consumed the entire string, so
// trailing text rejects a format. The broken-down time is read as UTC by timegm. Empty or
// unparseable input gives nullopt, which callers treat like an absent header.
std::optional<time_t> ParseHttpDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // RFC 9110's preferred form, the obsolete RFC 850 form and asctime.
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                   "%a %b %e %H:%M:%S %Y"};
  for (const char* format : kFormats) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, with no sign or blanks. At most 19 digits keeps v below 10^19, within uint64_t
// (about 1.8 × 10^19), so no overflow check is needed.
bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// kOk means at least one satisfiable range; kNoOverlap means well-formed ranges that all miss the
// file; kInvalid covers syntax errors and headers with no ranges at all.
enum class RangeParse { kOk, kInvalid, kNoOverlap };

constexpr std::string_view kByteRangePrefix = "bytes=";

// True when a Range header is in bytes (the unit compared without regard to
// case): a range of any other unit, or none, is not understood, and ignored.
bool IsByteRange(std::string_view header) {
  return EqualFold(header.substr(0, kByteRangePrefix.size()), kByteRangePrefix);
}

// Parses a Range header in bytes (IsByteRange) against a file of `size`
// bytes. Ranges that start past the end are dropped; kNoOverlap when none
// is left.
RangeParse ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  std::string_view rest = header.substr(kByteRangePrefix.size());
  bool no_overlap = false;
  // For a 1000-byte file: "-200" gives start 800, length 200; "500-" gives 500..999; "0-1999"
  // clips the end to 999; "1000-" only sets no_overlap. Empty specs between commas are skipped,
  // while a spec without '-', or whose end is before its start, rejects the whole header.
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view spec = Trim(rest.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeParse::kInvalid;
      std::string_view first = Trim(spec.substr(0, dash));
      std::string_view last = Trim(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The final `last` bytes.
        uint64_t n;
        if (!ParseUint(last, &n)) return RangeParse::kInvalid;
        // A suffix of zero bytes selects nothing and counts as not overlapping rather than
        // invalid.
        if (n == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the file means the whole file: "-5000" on 1000 bytes gives
          // 0..999. An empty file yields no range.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          if (size > 0)
            out->push_back(r);
          else
            no_overlap = true;
        }
      } else {
        uint64_t start;
        if (!ParseUint(first, &start)) return RangeParse::kInvalid;
        if (start >= size) {
          no_overlap = true;
        } else {
          uint64_t end = size - 1;
          if (!last.empty()) {
            if (!ParseUint(last, &end) || end < start) return RangeParse::kInvalid;
            if (end >= size) end = size - 1;
          }
          r.start = start;
          r.length = end - start + 1;
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // kNoOverlap only when every spec missed the file; "bytes=" or only commas leaves nothing
  // parsed, which is invalid.
  if (out->empty() && no_overlap) return RangeParse::kNoOverlap;
  if (out->empty()) return RangeParse::kInvalid;
  return RangeParse::kOk;
}

// "*" matches the file whatever its tag, and the file has no tag of its own
// unless the caller set one.
bool EtagMatches(std::string_view list, std::string_view etag, bool weak) {
  if (Trim(list) == "*") return true;
  if (etag.empty()) return false;
  auto strip = [](std::string_view t) {
    t = Trim(t);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view candidate = Trim(list.substr(0, comma));
    // The weak form compares with any "W/" removed from both sides, as If-None-Match uses. The
    // strong form needs identical text and refuses a weak candidate, as If-Match and If-Range use.
    // Example: W/"v1" against "v1" matches weakly but not strongly.
    if (weak ? strip(candidate) == strip(etag)
             : (candidate == etag && candidate.substr(0, 2) != "W/"))
      return true;
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return false;
}

// A descriptor closed on every way out unless handed on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  // Leaves -1 behind, which the destructor skips, so a released descriptor is never closed here.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// 30 hex characters drawn from std::random_device, so the boundary text is unlikely to appear
// inside the parts it separates.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b.push_back(kHex[rd() % 16]);
  return b;
}

}  // namespace

// Fallback for writers that cannot send from a descriptor: closes fd at once, then WriteFile
// reopens path with the same offset and length.
apperrors::Status ResponseWriter::WriteOpenFile(int fd, const std::string& path, uint64_t offset,
                                                uint64_t length) {
  ::close(fd);
  return WriteFile(path, offset, length);
}

void ServeFile(ResponseWriter& w, const Request& request, const std::string& path) {
  // EACCES answers 403; every other open failure, a missing file included, answers 404.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return Error(w, "403 Forbidden", 403);
    return Error(w, "404 page not found", 404);
  }
  ServeOpenFile(w, request, path, fd);
}

void ServeOpenFile(ResponseWriter& w, const Request& request, const std::string& path, int fd) {
  // OwnedFd closes fd on every early return below; only hand_over moves it to the writer.
  OwnedFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error(w, "404 page not found", 404);
  // Directories and other non-regular files answer 404, like a missing file.
  if (!S_ISREG(st.st_mode)) return Error(w, "404 page not found", 404);
  auto hand_over = [&file] { return file.Release(); };
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const time_t mtime = st.st_mtime;
  Headers& h = w.header();
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  // Read from the response headers, so a caller that wants tag preconditions sets Etag before
  // calling.
  const std::string etag = h.Get("Etag");

  // Preconditions, in the order HTTP defines them.
  const std::string if_match = request.headers.Get("If-Match");
  // If-Unmodified-Since counts only without If-Match. A file changed after that date, compared in
  // whole seconds, fails with a bare 412.
  if (!if_match.empty()) {
    if (!EtagMatches(if_match, etag, false)) return void(w.WriteHeader(412));
  } else if (auto t = ParseHttpDate(request.headers.Get("If-Unmodified-Since"))) {
    if (mtime > *t) return void(w.WriteHeader(412));
  }
  const std::string if_none_match = request.headers.Get("If-None-Match");
  bool not_modified = false;
  // If-None-Match takes precedence over If-Modified-Since. A match gives 304 for GET and HEAD and
  // 412 otherwise, and the date is only checked for GET and HEAD. Example: an mtime of 1000 and
  // If-Modified-Since at 1000 gives 304; at 999 the file is served.
  if (!if_none_match.empty()) {
    if (EtagMatches(if_none_match, etag, true)) {
      if (!get_or_head) return void(w.WriteHeader(412));
      not_modified = true;
    }
  } else if (get_or_head) {
    if (auto t = ParseHttpDate(request.headers.Get("If-Modified-Since"))) {
      not_modified = mtime <= *t;
    }
  }
  // Set before the 304 branch so it goes out with it too; an mtime of 0 or earlier is left out.
  if (mtime > 0) h.Set("Last-Modified", HttpDate(mtime));
  if (not_modified) {
    // A 304 has no body, so a type and length set by the caller are removed.
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return;
  }

  std::string range_header = request.headers.Get("Range");
  // A Range in another unit is dropped, and the whole file is served.
  if (!IsByteRange(range_header)) range_header.clear();
  if (!range_header.empty()) {
    // If-Range: the ranges hold only while the representation is unchanged.
    const std::string if_range = request.headers.Get("If-Range");
    if (!if_range.empty()) {
      bool same = false;
      // A quoted value is an entity tag and needs a strong match; otherwise the date must equal
      // mtime exactly, not merely be later. A value that is neither leaves same false, so the
      // whole file is served.
      if (if_range.front() == '"') {
        same = EtagMatches(if_range, etag, false);
      } else if (auto t = ParseHttpDate(if_range)) {
        same = mtime == *t;
      }
      if (!same) range_header.clear();
    }
  }

  // A Content-Type set by the caller wins over the extension lookup; content_type keeps it for the
  // part headers of a multipart answer.
  std::string content_type = h.Get("Content-Type");
  if (!h.Has("Content-Type")) {
    content_type = ContentTypeFor(path);
    h.Set("Content-Type", content_type);
  }
  h.Set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  if (!range_header.empty()) {
    switch (ParseRanges(range_header, size, &ranges)) {
      case RangeParse::kInvalid:
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        return Error(w, "invalid range", 416);
      case RangeParse::kNoOverlap:
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        return Error(w, "invalid range: failed to overlap", 416);
      case RangeParse::kOk:
        break;
    }
    // On 100 bytes, "bytes=0-99,0-99" totals 200, so the whole file goes out with status 200.
    uint64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    // A request for more than the whole file gets the whole file, so that
    // overlapping ranges cannot amplify the answer.
    if (total > size) ranges.clear();
  }

  const bool head = request.method == "HEAD";
  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    // HEAD and empty files stop after the header; Content-Length already gives the size.
    if (head || size == 0) return;
    w.WriteOpenFile(hand_over(), path, 0, size).IgnoreError();
    return;
  }
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    // Content-Range ends are inclusive: start 800 and length 200 of 1000 give "bytes
    // 800-999/1000".
    h.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                               std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
    h.Set("Content-Length", std::to_string(r.length));
    w.WriteHeader(206);
    if (head) return;
    // The header is out: a failed body write can only cut the answer short.
    w.WriteOpenFile(hand_over(), path, r.start, r.length).IgnoreError();
    return;
  }
  // Each part is a delimiter line, its own Content-Range and Content-Type, then the bytes. The
  // first delimiter has no leading CRLF; each later one puts a CRLF after the previous part's
  // bytes. All part heads are built first so that Content-Length is exact before anything is sent.
  const std::string boundary = RandomBoundary();
  std::vector<std::string> part_heads;
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    std::string head_text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n" +
                            "Content-Range: bytes " + std::to_string(r.start) + "-" +
                            std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                            "\r\nContent-Type: " + content_type + "\r\n\r\n";
    length += head_text.size() + r.length;
    part_heads.push_back(std::move(head_text));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return;
  // Parts are written by path; the descriptor stays with OwnedFd and is closed on return. A part
  // that fails to write ends the body short of Content-Length, without the closing delimiter.
  for (size_t i = 0; i < ranges.size(); ++i) {
    w.Write(part_heads[i]);
    if (!w.WriteFile(path, ranges[i].start, ranges[i].length).ok()) return;
  }
  w.Write(tail);
}

}  // namespace net
