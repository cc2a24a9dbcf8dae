/*
 * Implements the process-wide logger. One shared state holds the level, the formatter and the
 * output stream. Write checks an entry's level, formats it and writes it under a single mutex,
 * then exits or throws for fatal and panic entries. The plain formatter writes time, level,
 * message and byte-sorted fields as key=value pairs, leaving text bare when it can and otherwise
 * quoting it with escapes. Numbers and durations get short default forms, and a small printf-like
 * engine parses each verb and renders one argument per verb.
 */
#include "logging/log.h"

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "concurrency/mutex.h"

namespace logging {
namespace {

// The formatter and output pointer are touched only with mu held, while level is atomic so Enabled
// can read it without the lock. A null out means standard error, and a null formatter is replaced
// by the plain one on the first written line.
struct State {
  concurrency::Mutex mu;
  // Also read without the lock, to drop lines early.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::unique_ptr<Formatter> formatter GUARDED_BY(mu);
  std::ostream* out GUARDED_BY(mu) = nullptr;
};

State& GetState() {
  static State* state = new State();  // never destroyed: tasks may log at exit
  return *state;
}

// True when every byte is an ASCII letter, digit, '-' or '.'. An empty text counts as bare, so it
// prints as nothing after the '='.
bool IsBare(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The length comes from the lead byte. Continuation bytes and 0xC0/0xC1, which could only start
  // overlong two-byte forms, give 0, as do leads from 0xF5 and sequences that run past the end.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogates.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

// Code points that print nothing visible: C1 controls and format marks.
bool IsUnprintable(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {  // not UTF-8: the byte itself, escaped
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    } else if (IsUnprintable(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += "\"";
  return out;
}

std::string FormatText(std::string_view s) { return IsBare(s) ? std::string(s) : Quote(s); }

// Local time to the second plus the zone taken from tm_gmtoff: Z at offset zero, else signed
// hours:minutes, so 19800 s east gives +05:30 and 28800 s west gives -08:00.
std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s = buf;
  if (off == 0) return s + "Z";
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return s + z;
}

class PlainFormatter : public Formatter {
 public:
  // Keys time, msg and level would clash with the fixed leading pairs, so they are written as
  // fields.time and so on, and the std::map yields all keys in byte order. Each pair is followed
  // by a blank, even the last one before the line feed, and an empty message leaves out the msg
  // pair.
  apperrors::Result<std::string> Format(Entry& entry) override {
    std::map<std::string, Value> fields;
    for (auto& [k, v] : entry.fields) {
      if (k == "time" || k == "msg" || k == "level") {
        fields["fields." + k] = v;
      } else {
        fields.insert_or_assign(k, v);
      }
    }
    std::string line;
    line += "time=" + FormatText(Rfc3339Local(entry.time)) + " ";
    line += "level=" + std::string(LevelName(entry.level)) + " ";
    if (!entry.message.empty()) line += "msg=" + FormatText(entry.message) + " ";
    for (auto& [k, v] : fields) line += k + "=" + FormatValue(v) + " ";
    line += "\n";
    return line;
  }
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back to the same number, then the exponent
  // form only for exponents below -4 or from 6 on, as in 1e+06 and 0.0001.
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that read back to the same
  // value, e.g. 1234567 as 1.234567e+06. This is split below into the digit string 1234567 and the
  // exponent 6.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + ebuf;
  }
  // Example: 1.5 gives digits 15 and exponent 0, so dp = 1 and the result is 1.5. For 0.0001,
  // digits 1 and exponent -4 give dp = -3 and the result 0.0001. For 123456, six digits and
  // exponent 5 give dp = 6, so no point is written.
  int dp = exp + 1;  // digits before the point
  int nd = static_cast<int>(digits.size());
  if (dp <= 0) return sign + "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  if (dp >= nd) return sign + digits + std::string(static_cast<size_t>(dp - nd), '0');
  return sign + digits.substr(0, static_cast<size_t>(dp)) + "." +
         digits.substr(static_cast<size_t>(dp));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Largest fitting units, as 1.5s, 250ms or 2m3s.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as -(ns + 1) + 1 in unsigned keeps the most negative int64 from overflowing.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Example, frac(1500, 1000): the quotient is 1 and the remainder 500 is written zero-padded to
  // three digits with trailing zeros dropped, giving 1.5.
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string digits;
      for (uint64_t p = unit / 10; p > 0; p /= 10) {
        digits += static_cast<char>('0' + (rest / p) % 10);
      }
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  // From a second on, hours and minutes are split off, and minutes are shown whenever hours are:
  // 123 s gives 2m3s and one hour gives 1h0m0s.
  std::string out = sign;
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1000000000) + "s";
  return out;
}

std::string FormatValue(const Value& value) {
  struct V {
    std::string operator()(const std::string& s) { return FormatText(s); }
    std::string operator()(const ErrorText& e) { return FormatText(e.text); }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(uint64_t i) { return std::to_string(i); }
    std::string operator()(double d) { return FormatFloat(d); }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) { return FormatDuration(d); }
  };
  return std::visit(V{}, value);
}

std::unique_ptr<Formatter> NewPlainFormatter() { return std::make_unique<PlainFormatter>(); }

// Stored under the lock so the change is ordered with Write, which reads the level while holding
// it.
void SetLevel(Level level) {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  s.level.store(static_cast<int>(level));
}

Level GetLevel() { return static_cast<Level>(GetState().level.load()); }

// Lower values are more severe. With the threshold at warning (3), error (2) passes and info (4)
// does not.
bool Enabled(Level level) { return static_cast<int>(level) <= GetState().level.load(); }

void SetFormatter(std::unique_ptr<Formatter> formatter) {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  s.formatter = std::move(formatter);
}

void Configure(Level level, std::unique_ptr<Formatter> formatter) {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  s.level.store(static_cast<int>(level));
  s.formatter = std::move(formatter);
}

void SetOutputForTesting(std::ostream* out) {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  s.out = out;
}

// The level is checked again under the lock because not every caller checks Enabled first. Format,
// write and flush all happen before unlocking, so lines from concurrent callers never mix.
void Write(Entry entry) {
  State& s = GetState();
  {
    concurrency::MutexLock lock(s.mu);
    if (static_cast<int>(entry.level) <= s.level.load()) {
      if (!s.formatter) s.formatter = NewPlainFormatter();
      auto line = s.formatter->Format(entry);
      std::ostream& out = s.out ? *s.out : std::cerr;
      if (line.ok()) {
        out << *line;
      } else {
        out << "Failed to obtain reader, " << line.status().message() << "\n";
      }
      out.flush();
    }
  }
  // Runs after the lock is released and whatever the level check decided, so a dropped fatal or
  // panic line still exits or throws. _Exit skips destructors and atexit handlers, hence the stdio
  // flush first.
  if (entry.level == Level::kFatal) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (entry.level == Level::kPanic) throw std::runtime_error(entry.message);
}

// Levels from error upward in severity skip the early check and go straight to Write, which checks
// again; fatal and panic must reach it to exit or throw. Each entry gets its own copy of the
// fields because Format may add to them.
void FieldLogger::Log(Level level, std::string message) const {
  if (level > Level::kError && !Enabled(level)) return;
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = level;
  e.message = std::move(message);
  e.fields = fields_;
  Write(std::move(e));
}

std::string Excerpt(std::string_view text) {
  if (text.size() <= kLoggedTextLimit) return std::string(text);
  size_t cut = kLoggedTextLimit;
  // Back to the first byte of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Example: 1023 a's, a two-byte é and tail make 1029 bytes. Byte 1024 is é's continuation byte,
  // so cut becomes 1023, é is left out whole, and the full length (1029 bytes) follows.
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

namespace internal {

// A blank goes in only between two non-text pieces: Sprint("a", 1, "b") gives a1b, while Sprint(1,
// 2) gives 1 2.
std::string Join(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !pieces[i - 1].is_text && !pieces[i].is_text) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

std::string JoinWithBlanks(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, precision = -1;
  char verb = 'v';
};

// Pads only text shorter than width. '-' pads on the right and wins over '0'. Zero fill applies
// only to numeric text and goes after a leading sign, so -42 at width 5 becomes -0042.
std::string Pad(std::string s, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(s.size()) >= spec.width) return s;
  size_t fill = static_cast<size_t>(spec.width) - s.size();
  if (spec.minus) return s + std::string(fill, ' ');
  if (spec.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

// Signed values print as a minus plus the hex of the magnitude, so -255 gives -ff. Unsigned values
// print as plain hex, and any other kind as two hex digits per byte of its text.
std::string Hex(const FmtArg& a, bool upper) {
  char buf[32];
  const char* f = upper ? "%" PRIX64 : "%" PRIx64;
  if (a.kind == FmtArg::kSigned) {
    uint64_t mag = a.i < 0 ? static_cast<uint64_t>(-(a.i + 1)) + 1 : static_cast<uint64_t>(a.i);
    std::snprintf(buf, sizeof buf, f, mag);
    return (a.i < 0 ? "-" : "") + std::string(buf);
  }
  if (a.kind == FmtArg::kUnsigned) {
    std::snprintf(buf, sizeof buf, f, a.u);
    return buf;
  }
  std::string out;
  for (unsigned char c : a.text) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", c);
    out += buf;
  }
  return out;
}

// %d on a float writes a %!d(float64=...) marker, and float verbs on texts, flags and other kinds
// give the text. %g without a precision uses FormatFloat; other float verbs go through snprintf
// with precision 6 by default. %q escapes quote, backslash and line feed and is never zero-padded.
// Other verbs give the text, which %s cuts to the precision in bytes.
std::string One(const Spec& spec, const FmtArg& a) {
  bool numeric =
      a.kind == FmtArg::kSigned || a.kind == FmtArg::kUnsigned || a.kind == FmtArg::kFloat;
  std::string s;
  switch (spec.verb) {
    case 'd':
      s = a.kind == FmtArg::kFloat ? "%!d(float64=" + a.text + ")" : a.text;
      break;
    case 'x':
    case 'X':
      s = Hex(a, spec.verb == 'X');
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      if (a.kind == FmtArg::kText || a.kind == FmtArg::kBool || a.kind == FmtArg::kOther) {
        s = a.text;
        break;
      }
      double d = a.kind == FmtArg::kFloat    ? a.d
                 : a.kind == FmtArg::kSigned ? static_cast<double>(a.i)
                                             : static_cast<double>(a.u);
      if (spec.verb == 'g' && spec.precision < 0) {
        s = FormatFloat(d);
        break;
      }
      char fmt[16];
      char verb = spec.verb == 'F' ? 'f' : spec.verb;
      std::snprintf(fmt, sizeof fmt, "%%.%d%c", spec.precision < 0 ? 6 : spec.precision, verb);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, d);
      s = buf;
      break;
    }
    case 'q': {
      std::string q = "\"";
      for (char c : a.text) {
        if (c == '"' || c == '\\') q += '\\';
        if (c == '\n') {
          q += "\\n";
        } else {
          q += c;
        }
      }
      s = q + "\"";
      numeric = false;
      break;
    }
    case 's':
    case 'v':
    case 't':
    default:
      s = a.text;
      if (spec.precision >= 0 && spec.verb == 's' && static_cast<int>(s.size()) > spec.precision) {
        s.resize(static_cast<size_t>(spec.precision));
      }
      break;
  }
  if (spec.plus && numeric && !s.empty() && s[0] != '-') s = "+" + s;
  return Pad(std::move(s), spec, numeric);
}

}  // namespace

// After each '%' come flags, a width, an optional '.' with a precision (a bare '.' means 0) and
// the verb. %% takes no argument; other verbs take the next argument or write %!v(MISSING)-style
// markers. A trailing '%' writes %!(NOVERB) and stops, and leftover arguments are listed by their
// text, as in 1%!(EXTRA 2) for Sprintf("%v", 1, 2).
std::string Format(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    // Writes *v only when a digit is present, so an absent width stays -1. Reading stops once the
    // value reaches 10000.
    auto digits = [&](int* v) {
      if (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        *v = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && *v < 10000) {
          *v = *v * 10 + (format[j++] - '0');
        }
      }
    };
    digits(&spec.width);
    if (j < format.size() && format[j] == '.') {
      ++j;
      spec.precision = 0;
      digits(&spec.precision);
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!" + std::string(1, spec.verb) + "(MISSING)";
      continue;
    }
    out += One(spec, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].text;
    }
    out += ")";
  }
  return out;
}

}  // namespace internal

}  // namespace logging
