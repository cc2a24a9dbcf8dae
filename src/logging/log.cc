#include "logging/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "concurrency/mutex.h"

namespace logging {
namespace {

struct State {
  concurrency::Mutex mu;
  Level level GUARDED_BY(mu) = Level::kInfo;
  std::unique_ptr<Formatter> formatter GUARDED_BY(mu);
  std::ostream* out GUARDED_BY(mu) = nullptr;
};

State& GetState() {
  static State* state = new State();  // never destroyed: tasks may log at exit
  return *state;
}

bool IsBare(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string FormatText(std::string_view s) { return IsBare(s) ? std::string(s) : Quote(s); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Largest fitting units, as 1.5s, 250ms or 2m3s.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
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
  apperrors::Result<std::string> Format(Entry& entry) override {
    std::map<std::string, Value> fields;
    for (auto& [k, v] : entry.fields) {
      if (k == "time" || k == "msg" || k == "level") {
        fields["fields." + k] = v;
      } else {
        fields[k] = v;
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
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "unknown";
}

std::string FormatValue(const Value& value) {
  struct V {
    std::string operator()(const std::string& s) { return FormatText(s); }
    std::string operator()(const ErrorText& e) { return FormatText(e.text); }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(uint64_t i) { return std::to_string(i); }
    std::string operator()(double d) {
      std::ostringstream os;
      os << d;
      return os.str();
    }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) { return FormatDuration(d); }
  };
  return std::visit(V{}, value);
}

std::unique_ptr<Formatter> NewPlainFormatter() { return std::make_unique<PlainFormatter>(); }

void SetLevel(Level level) {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  s.level = level;
}

Level GetLevel() {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  return s.level;
}

bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

void SetFormatter(std::unique_ptr<Formatter> formatter) {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  s.formatter = std::move(formatter);
}

void SetOutputForTesting(std::ostream* out) {
  State& s = GetState();
  concurrency::MutexLock lock(s.mu);
  s.out = out;
}

void Write(Entry entry) {
  State& s = GetState();
  {
    concurrency::MutexLock lock(s.mu);
    if (static_cast<int>(entry.level) <= static_cast<int>(s.level)) {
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
  if (entry.level == Level::kFatal) std::_Exit(1);
  if (entry.level == Level::kPanic) throw std::runtime_error(entry.message);
}

void FieldLogger::Log(Level level, std::string message) const {
  if (level > Level::kError && !Enabled(level)) return;
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = level;
  e.message = std::move(message);
  e.fields = fields_;
  Write(std::move(e));
}

namespace internal {
std::string Join(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !pieces[i - 1].is_text && !pieces[i].is_text) out += ' ';
    out += pieces[i].text;
  }
  return out;
}
}  // namespace internal

}  // namespace logging
