/*
 * Serves a fake cloud API or a fake LAN-host API through a FakePeer, keeping events, plays,
 * accounts, trades and other records in memory. Every request goes to Handle, which records it and
 * then applies, in order, silence, upload refusal and scripted answers, and otherwise routes it by
 * path segments through Route, RouteAccounts and RouteTrades. All state sits behind mu_: public
 * methods take the lock, and Handle holds it for the whole routing. Stamp gives each change the
 * next tick of a shared clock, as updated_at for the cloud or as revision for the LAN host, and
 * Route's since filter compares these stamps with the client's cursor. The two kinds also differ
 * in path prefix, TLS, how plays are addressed and how empty lists are written.
 */
#include "repos/api/testing/fake_remote.h"

#include <strings.h>

#include <cctype>
#include <sstream>
#include <utility>

#include "models/time.h"

namespace repos::api::testing {
namespace {

using ::api::testing::Answer;
using ::api::testing::RecordedRequest;

// Splits a path on '/' and drops empty segments: "/api//v1/plays/" gives ["api", "v1", "plays"].
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Returns the first item whose text starts with "name=", decoding percent escapes but leaving "+"
// as it is. "from_revision=7&x=1" with name "from_revision" gives "7". A missing name gives "",
// which callers treat as no cursor.
std::string QueryValue(const std::string& query, const std::string& name) {
  std::stringstream ss(query);
  std::string item;
  while (std::getline(ss, item, '&')) {
    if (item.rfind(name + "=", 0) == 0) {
      std::string v = item.substr(name.size() + 1);
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
  }
  return "";
}

// A form value: "+" is a blank, percent escapes are decoded.
std::string FormValue(const std::string& query, const std::string& name) {
  std::stringstream ss(query);
  std::string item;
  while (std::getline(ss, item, '&')) {
    if (item.rfind(name + "=", 0) != 0) continue;
    std::string out;
    // Decoding starts just past "name=", so "free_text=a+b" gives "a b".
    for (size_t i = name.size() + 1; i < item.size(); ++i) {
      if (item[i] == '+') {
        out.push_back(' ');
      } else if (item[i] == '%' && i + 2 < item.size()) {
        out.push_back(static_cast<char>(std::stoi(item.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(item[i]);
      }
    }
    return out;
  }
  return "";
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Answer JsonAnswer(int status, const Json& body) { return Answer{status, "", {}, body.dump()}; }
// The cloud's and the LAN host's refusal of a GUID that is already held.
Answer Taken() { return JsonAnswer(422, Json{{"guid", Json::array({"has already been taken"})}}); }
// A plain-text 404, also used for any path no route accepts.
Answer NotFound() {
  return Answer{404, "", {}, "The record you were searching for was not found."};
}

bool Respond(const RecordedRequest& r) {
  // The header is split on ';' and needs an exact "respond" item: "respond;x" matches, but "
  // respond" does not.
  std::stringstream ss(r.Header("X-Request-Options"));
  std::string item;
  while (std::getline(ss, item, ';')) {
    if (item == "respond") return true;
  }
  return false;
}

// A list as each party writes it: the LAN host's empty list is null.
Json List(std::vector<Json> items, bool lan) {
  if (items.empty() && lan) return nullptr;
  Json list = Json::array();
  for (auto& i : items) list.push_back(std::move(i));
  return list;
}

// Returns the first record with that GUID. The pointer is into the vector, so a later push_back
// can invalidate it.
Json* FindByGuid(std::vector<Json>& records, const std::string& guid) {
  for (Json& r : records) {
    if (r.value("guid", "") == guid) return &r;
  }
  return nullptr;
}

// Shallow merge: each top-level key of from overwrites the key in into, nested objects are
// replaced whole, and a from that is not an object changes nothing.
void Merge(Json& into, const Json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

// The LAN host serves over TLS with the test certificate and key. The handler captures this, which
// works because peer_ is owned by and destroyed with this object.
FakeRemote::FakeRemote(Kind kind) : kind_(kind) {
  ::api::testing::PeerOptions options;
  if (kind == Kind::kLanHost) {
    options.tls = true;
    options.cert_file = ::api::testing::TestDataPath("lan_cert.pem");
    options.key_file = ::api::testing::TestDataPath("lan_key.pem");
  }
  peer_ = std::make_unique<::api::testing::FakePeer>(options);
  peer_->SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

// clock_ advances once per stamp. The cloud gets updated_at at a fixed base plus clock_ seconds,
// with revision 0. The LAN host gets revision clock_ + 100 as a double, so the third stamp gives
// 103.0.
void FakeRemote::Stamp(Json& record) {
  ++clock_;
  if (kind_ == Kind::kCloud) {
    // Half a second past each whole second, so that a cursor that keeps
    // the fraction would differ from one that drops it.
    const models::Time t = models::Time::FromUnix(1504087200 + clock_, 500'000'000);
    record["updated_at"] = models::FormatRfc3339(t);
    record["revision"] = 0;
  } else {
    record["revision"] = static_cast<double>(clock_ + 100);
  }
}

// Inserts or updates by GUID. A new event keeps a non-zero id it brings, or else takes next_id_.
// An existing event is merged. Either way the event is restamped, and a copy is returned.
Json FakeRemote::PutEvent(Json event) {
  concurrency::MutexLock lock(mu_);
  Json* stored = FindByGuid(events_, event.value("guid", ""));
  if (stored == nullptr) {
    if (!event.contains("id") || event["id"] == 0) event["id"] = next_id_++;
    events_.push_back(std::move(event));
    stored = &events_.back();
  } else {
    Merge(*stored, event);
  }
  Stamp(*stored);
  return *stored;
}

// Same insert-or-update rule as PutEvent, applied to plays.
Json FakeRemote::PutPlay(Json play) {
  concurrency::MutexLock lock(mu_);
  Json* stored = FindByGuid(plays_, play.value("guid", ""));
  if (stored == nullptr) {
    if (!play.contains("id") || play["id"] == 0) play["id"] = next_id_++;
    plays_.push_back(std::move(play));
    stored = &plays_.back();
  } else {
    Merge(*stored, play);
  }
  Stamp(*stored);
  return *stored;
}

std::optional<Json> FakeRemote::Event(const std::string& guid) const {
  concurrency::MutexLock lock(mu_);
  for (const Json& e : events_) {
    if (e.value("guid", "") == guid) return e;
  }
  return std::nullopt;
}

std::optional<Json> FakeRemote::Play(const std::string& guid) const {
  concurrency::MutexLock lock(mu_);
  for (const Json& p : plays_) {
    if (p.value("guid", "") == guid) return p;
  }
  return std::nullopt;
}

void FakeRemote::PutTradeTeam(Json team) {
  concurrency::MutexLock lock(mu_);
  trade_teams_.push_back(std::move(team));
}

// Trades keep the cloud timestamp but lose the revision, so for the LAN kind they carry neither.
Json FakeRemote::PutTrade(int64_t event_id, Json trade) {
  concurrency::MutexLock lock(mu_);
  if (!trade.contains("id") || trade["id"] == 0) trade["id"] = next_id_++;
  Stamp(trade);
  trade.erase("revision");
  trades_.emplace_back(event_id, trade);
  return trade;
}

std::vector<Json> FakeRemote::Trades(int64_t event_id) const {
  concurrency::MutexLock lock(mu_);
  std::vector<Json> out;
  for (const auto& [event, trade] : trades_) {
    if (event == event_id) out.push_back(trade);
  }
  return out;
}

void FakeRemote::AddAccount(Json user, std::string password, std::string api_token) {
  concurrency::MutexLock lock(mu_);
  accounts_.push_back(Account{std::move(user), std::move(password), std::move(api_token)});
}

void FakeRemote::SetReferenceData(Json reference) {
  concurrency::MutexLock lock(mu_);
  reference_ = std::move(reference);
}

std::string FakeRemote::PasswordOf(const std::string& email) const {
  concurrency::MutexLock lock(mu_);
  for (const Account& a : accounts_) {
    if (a.user.value("email", "") == email) return a.password;
  }
  return "";
}

Json FakeRemote::ViewOnlyUsers() const {
  concurrency::MutexLock lock(mu_);
  return view_only_;
}

// Clears every record and behavior switch but leaves kind_, clock_ and next_id_ alone, so ids and
// stamps keep rising across resets.
void FakeRemote::Reset() {
  concurrency::MutexLock lock(mu_);
  accounts_.clear();
  reference_ = Json::object();
  view_only_ = Json::array();
  events_.clear();
  plays_.clear();
  trade_teams_.clear();
  trades_.clear();
  scripted_.clear();
  refusal_.reset();
  refused_kept_ = false;
  silent_ = false;
  silent_kept_ = false;
  writes_before_silence_ = 0;
  silenced_ = 0;
  requests_.clear();
  credentials_.reset();
  source_videos_.clear();
}

// Scripted answers are served first-in, first-out, one per request, ahead of routing but after the
// silence and refusal checks. A scripted answer does not touch stored state.
void FakeRemote::Script(Answer answer) {
  concurrency::MutexLock lock(mu_);
  scripted_.push_back(std::move(answer));
}

// Refuses uploads, meaning writes to /football_ paths, with the given answer. With kept set, the
// refused request is still applied to state. Passing nullopt ends the refusal.
void FakeRemote::RefuseUploads(std::optional<Answer> answer, bool kept) {
  concurrency::MutexLock lock(mu_);
  refusal_ = std::move(answer);
  refused_kept_ = kept;
}

// While silent, the first after_writes uploads are still served. Turning silence off clears the
// allowance.
void FakeRemote::GoSilent(bool silent, bool kept, int64_t after_writes) {
  concurrency::MutexLock lock(mu_);
  silent_ = silent;
  silent_kept_ = kept;
  writes_before_silence_ = silent ? after_writes : 0;
}

int64_t FakeRemote::Silenced() const {
  concurrency::MutexLock lock(mu_);
  return silenced_;
}

std::vector<RecordedRequest> FakeRemote::Requests() const {
  concurrency::MutexLock lock(mu_);
  return requests_;
}

void FakeRemote::ClearRequests() {
  concurrency::MutexLock lock(mu_);
  requests_.clear();
}

Answer FakeRemote::Handle(const RecordedRequest& r) {
  concurrency::MutexLock lock(mu_);
  requests_.push_back(r);
  Answer a;
  // Here POST counts as a write, unlike in Route, where write means only an update.
  const bool write = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  const bool upload = write && r.path.find("/football_") != std::string::npos;
  // While uploads remain in the allowance, they use it up and pass, and other requests pass
  // without using it. Once it reaches zero, every request goes unanswered. With after_writes 2,
  // two uploads are answered and the next request of any kind is not.
  if (silent_ && upload && writes_before_silence_ > 0) {
    --writes_before_silence_;
  } else if (silent_ && writes_before_silence_ == 0) {
    ++silenced_;
    // With kept set, a silenced write still changes state, so a client that lost the answer finds
    // the record already there when it retries.
    if (silent_kept_ && write) Route(r);
    a.no_answer = true;
    return a;
  }
  // A refusal takes precedence over any scripted answer and applies only to uploads.
  if (refusal_ && upload) {
    if (refused_kept_) Route(r);
    a = *refusal_;
  } else if (!scripted_.empty()) {
    a = std::move(scripted_.front());
    scripted_.pop_front();
  } else {
    a = Route(r);
  }
  // No connection outlives its request: the request layer's kept clients
  // must not hold connections to peers that tests stop.
  a.headers.emplace_back("Connection", "close");
  return a;
}

// With by_id, the key is compared with the play's id written in decimal, so "501" finds the play
// whose id is 501. Otherwise the key is compared with the GUID.
Json* FakeRemote::FindPlay(const std::string& key, bool by_id) {
  for (Json& p : plays_) {
    if (by_id ? std::to_string(p.value("id", int64_t{0})) == key : p.value("guid", "") == key) {
      return &p;
    }
  }
  return nullptr;
}

// Each sign-in issues a new token that replaces the account's old one, so an earlier token stops
// matching. The answer is the reference data with a session added.
Answer FakeRemote::SessionAnswer(size_t account) {
  Account& a = accounts_[account];
  a.api_token = "api-token-" + std::to_string(next_id_++);
  Json answer = reference_;
  answer["session"] = Json{{"authentication_token", a.api_token}, {"user", a.user}};
  return JsonAnswer(201, answer);
}

// Returns nullopt for paths that are not account routes, so Route can go on to its data routes.
std::optional<Answer> FakeRemote::RouteAccounts(const RecordedRequest& r,
                                                const std::vector<std::string>& s,
                                                const Json& body) {
  // Both the X-User-Token and X-User-Email headers must match the same account, and an account
  // whose token is empty never matches.
  auto by_token = [&]() -> Account* {
    mu_.AssertHeld();  // called only from this function, which holds it
    for (Account& a : accounts_) {
      if (!a.api_token.empty() && a.api_token == r.Header("X-User-Token") &&
          a.user.value("email", "") == r.Header("X-User-Email")) {
        return &a;
      }
    }
    return nullptr;
  };
  const Answer unauthorized =
      JsonAnswer(401, Json{{"error", "You need to sign in or sign up before continuing."}});
  // The email is compared case-insensitively and the password exactly.
  if (s.size() == 1 && s[0] == "verbose_sign_in" && r.method == "POST") {
    const Json user = body.is_object() ? body.value("user", Json::object()) : Json::object();
    const std::string email = user.value("email", "");
    for (size_t i = 0; i < accounts_.size(); ++i) {
      const std::string known = accounts_[i].user.value("email", "");
      if (::strcasecmp(known.c_str(), email.c_str()) == 0 &&
          accounts_[i].password == user.value("password", "")) {
        return SessionAnswer(i);
      }
    }
    return JsonAnswer(401, Json{{"error", "Invalid email or password."}});
  }
  if (s.size() == 1 && s[0] == "verbose_impersonations" && r.method == "POST") {
    Account* admin = by_token();
    // The caller's token must belong to an account whose user has quendal_admin set to true.
    if (admin == nullptr || !admin->user.value("quendal_admin", false)) return unauthorized;
    const int64_t id =
        body.is_object() ? body.value("impersonation", Json::object()).value("user_id", int64_t{0})
                         : 0;
    for (size_t i = 0; i < accounts_.size(); ++i) {
      if (accounts_[i].user.value("id", int64_t{0}) == id) return SessionAnswer(i);
    }
    return NotFound();
  }
  // Without a valid token, account paths get a 401. Any other path returns nullopt and is routed
  // without authentication.
  if (by_token() == nullptr) {
    const bool account_path =
        (s.size() == 3 && s[0] == "teams" && (s[2] == "cameras" || s[2] == "view_only_users")) ||
        (s.size() == 1 && s[0] == "accounts") || (s.size() == 2 && s[0] == "profile") ||
        (s.size() == 3 && s[0] == "view_only_team_users");
    if (account_path) return unauthorized;
    return std::nullopt;
  }
  if (s.size() == 3 && s[0] == "teams" && s[2] == "cameras" && r.method == "POST") {
    const std::string name =
        body.is_object() ? body.value("camera", Json::object()).value("name", "") : "";
    Json camera{{"id", next_id_++},
                {"name", name},
                {"team_id", std::stoll(s[1])},
                {"created_at", "2017-08-30T10:00:00Z"},
                {"updated_at", "2017-08-30T10:00:00Z"}};
    return JsonAnswer(201, Json{{"camera", camera}});
  }
  if (s.size() == 1 && s[0] == "accounts" && r.method == "GET") {
    Json list = Json::array();
    for (const Account& a : accounts_) {
      list.push_back(Json{{"id", a.user.value("id", int64_t{0})},
                          {"first_name", a.user.value("first_name", "")},
                          {"last_name", a.user.value("last_name", "")},
                          {"email", a.user.value("email", "")},
                          {"organization", "Fake Organization"}});
    }
    return JsonAnswer(200, Json{{"accounts", list}});
  }
  if (s.size() == 2 && s[0] == "profile" && s[1] == "password" && r.method == "PUT") {
    // Not null: the check on an unknown token above has already returned for this path.
    Account* a = by_token();
    const Json fields = body.is_object()
                            ? body.value("profile", Json::object()).value("user", Json::object())
                            : Json::object();
    if (fields.value("current_password", "") != a->password) {
      return JsonAnswer(422, Json{{"current_password", {"is invalid"}}});
    }
    if (fields.value("password", "") != fields.value("password_confirmation", "")) {
      return JsonAnswer(422, Json{{"password_confirmation", {"doesn't match Password"}}});
    }
    a->password = fields.value("password", "");
    return Answer{204, "", {}, ""};
  }
  if (s.size() == 3 && s[0] == "teams" && s[2] == "view_only_users") {
    if (r.method == "GET") return JsonAnswer(200, Json{{"view_only_team_users", view_only_}});
    if (r.method == "POST") {
      if (!body.is_object()) return JsonAnswer(422, Json{{"error", "Unreadable body"}});
      const Json user = body.value("user", Json::object());
      if (user.value("password", "").empty()) {
        return JsonAnswer(422, Json{{"password", {"can't be blank"}}});
      }
      // The elements of a braced list are evaluated left to right, so id takes n, user_id takes
      // n+1 and the email uses n+2.
      Json created{{"id", next_id_++},
                   {"user_id", next_id_++},
                   {"team_id", std::stoll(s[1])},
                   {"role_id", 4},
                   {"user",
                    {{"id", 0},
                     {"email", "viewer" + std::to_string(next_id_) + "@team.example"},
                     {"first_name", "View"},
                     {"last_name", "Only"}}}};
      // The nested user id is set to the user_id that was just assigned.
      created["user"]["id"] = created["user_id"];
      view_only_.push_back(created);
      return JsonAnswer(201, Json{{"team_user", created}});
    }
  }
  if (s.size() == 3 && s[0] == "view_only_team_users" && s[2] == "password" && r.method == "PUT") {
    for (const Json& v : view_only_) {
      // Only checks that the view-only user exists; no password is stored or checked.
      if (std::to_string(v.value("id", int64_t{0})) == s[1]) return Answer{204, "", {}, ""};
    }
    return NotFound();
  }
  return std::nullopt;
}

Answer FakeRemote::Route(const RecordedRequest& r) {
  const bool lan = kind_ == Kind::kLanHost;
  std::vector<std::string> s = Segments(r.path);
  const std::string prefix = lan ? "lan" : "api";
  // The first segment must be "lan" for the LAN host or "api" for the cloud.
  if (s.empty() || s[0] != prefix) return NotFound();
  s.erase(s.begin());
  // The parse is asked not to throw on an unreadable body.
  const Json body = r.body.empty() ? Json() : Json::parse(r.body, nullptr, false);
  // Admin routes exist only on the cloud, and only account routes are served under them.
  if (!lan && !s.empty() && s[0] == "admin") {
    s.erase(s.begin());
    if (auto answer = RouteAccounts(r, s, body)) return *answer;
    return NotFound();
  }
  // Cloud data paths must continue with "v1". Account routes get the first chance to answer them.
  if (!lan) {
    if (s.empty() || s[0] != "v1") return NotFound();
    s.erase(s.begin());
    if (auto answer = RouteAccounts(r, s, body)) return *answer;
  }
  const bool write = r.method == "PUT" || r.method == "PATCH";

  // The answer to an update: the record on request, else no content.
  auto updated = [&](const char* key, const Json& record) {
    if (Respond(r)) return JsonAnswer(200, Json{{key, record}});
    return Answer{204, "", {}, ""};
  };
  // LAN: a record matches when its revision is at least from_revision. Cloud: it matches when its
  // updated_at is not before from_updated_at, so a cursor of ":05Z" includes a record stamped
  // ":05.5Z". A timestamp that fails to parse on either side excludes the record.
  auto since = [&](const Json& record) {
    if (lan) {
      const std::string from = QueryValue(r.query, "from_revision");
      return from.empty() || record.value("revision", 0.0) >= std::stod(from);
    }
    const std::string from = QueryValue(r.query, "from_updated_at");
    if (from.empty()) return true;
    auto cursor = models::ParseRfc3339(from);
    auto at = models::ParseRfc3339(record.value("updated_at", ""));
    return cursor.ok() && at.ok() && !at->Before(*cursor);
  };

  // teams/{team}/football_events
  if (s.size() == 3 && s[0] == "teams" && s[2] == "football_events") {
    if (r.method == "GET") {
      std::vector<Json> list;
      for (const Json& e : events_) {
        if (std::to_string(e.value("team_id", int64_t{0})) == s[1] && since(e)) list.push_back(e);
      }
      return JsonAnswer(200, Json{{"football_events", List(std::move(list), lan)}});
    }
    // A duplicate GUID gets a 422. The team comes from the path, LAN events are marked headless,
    // and the client's synced flag is never stored.
    if (r.method == "POST") {
      Json event = body.value("football_event", Json::object());
      if (FindByGuid(events_, event.value("guid", "")) != nullptr) return Taken();
      event["team_id"] = std::stoll(s[1]);
      event["id"] = next_id_++;
      if (lan) event["headless"] = true;
      event.erase("synced");
      Stamp(event);
      events_.push_back(event);
      return JsonAnswer(201, Json{{"football_event", event}});
    }
  }
  // football_events/{guid}
  if (s.size() == 2 && s[0] == "football_events") {
    // Events are addressed by GUID on both kinds of remote.
    Json* event = FindByGuid(events_, s[1]);
    if (event == nullptr) return NotFound();
    if (r.method == "GET") return JsonAnswer(200, Json{{"football_event", *event}});
    if (write) {
      Json change = body.value("football_event", Json::object());
      change.erase("guid");
      change.erase("synced");
      change.erase("team_id");
      Merge(*event, change);
      Stamp(*event);
      return updated("football_event", *event);
    }
  }
  // football_events/{cloud id or guid}/plays
  if (s.size() == 3 && s[0] == "football_events" && s[2] == "plays") {
    // The LAN host matches plays by event GUID, and the cloud matches them by the event's cloud id
    // in decimal, such as "501".
    if (r.method == "GET") {
      std::vector<Json> list;
      for (const Json& p : plays_) {
        const bool of_event =
            lan ? p.value("football_event_guid", "") == s[1]
                : std::to_string(p.value("football_event_id", int64_t{0})) == s[1];
        if (of_event && since(p)) list.push_back(p);
      }
      return JsonAnswer(200, Json{{"football_plays", List(std::move(list), lan)}});
    }
    // Only the LAN host takes new plays under the event. The cloud takes them on the team route
    // below.
    if (r.method == "POST" && lan) {
      Json play = body.value("football_play", Json::object());
      if (FindByGuid(plays_, play.value("guid", "")) != nullptr) return Taken();
      play.erase("images");
      play.erase("videos");
      play["football_event_guid"] = s[1];
      play["id"] = next_id_++;
      play.erase("synced");
      Stamp(play);
      plays_.push_back(play);
      return JsonAnswer(201, Json{{"football_play", play}});
    }
  }
  // teams/{team}/football_plays (cloud)
  if (!lan && s.size() == 3 && s[0] == "teams" && s[2] == "football_plays" && r.method == "POST") {
    Json play = body.value("football_play", Json::object());
    if (FindByGuid(plays_, play.value("guid", "")) != nullptr) return Taken();
    // Media records are made only through their own routes.
    play.erase("images");
    play.erase("videos");
    play["id"] = next_id_++;
    play.erase("synced");
    Stamp(play);
    plays_.push_back(play);
    return JsonAnswer(201, Json{{"football_play", play}});
  }
  // football_plays/{guid}
  if (s.size() == 2 && s[0] == "football_plays") {
    // Single plays are addressed by GUID on both kinds of remote.
    Json* play = FindPlay(s[1], false);
    if (play == nullptr) return NotFound();
    if (r.method == "GET") return JsonAnswer(200, Json{{"football_play", *play}});
    if (write) {
      Json change = body.value("football_play", Json::object());
      change.erase("guid");
      change.erase("synced");
      Merge(*play, change);
      Stamp(*play);
      return updated("football_play", *play);
    }
  }
  // football_plays/{cloud id or guid}/images and /videos
  if (s.size() == 3 && s[0] == "football_plays" && r.method == "POST" &&
      (s[2] == "images" || s[2] == "videos")) {
    // The cloud addresses the play by cloud id, and the LAN host by GUID.
    Json* play = FindPlay(s[1], !lan);
    if (play == nullptr) return NotFound();
    const bool image = s[2] == "images";
    Json entry = body.value(image ? "image" : "football_play_video", Json::object());
    Json& list = (*play)[image ? "images" : "videos"];
    // A missing list, or a value that is not an array, becomes an empty array before the entry is
    // appended.
    if (!list.is_array()) list = Json::array();
    // A media GUID the play already holds gets a 422. An entry without a GUID is always added.
    if (entry.contains("guid") &&
        FindByGuid(list.get_ref<Json::array_t&>(), entry.value("guid", "")) != nullptr) {
      return Taken();
    }
    entry["id"] = next_id_++;
    entry["play_guid"] = play->value("guid", "");
    entry.erase("synced");
    list.push_back(entry);
    // The parent play is restamped, so a cursor fetch returns it again with its new media.
    Stamp(*play);
    // The key of the answer differs by kind: a LAN image comes back as football_play_image, a
    // cloud image as image, and videos under the same key on both.
    const char* key = image ? (lan ? "football_play_image" : "image") : "football_play_video";
    return JsonAnswer(201, Json{{key, entry}});
  }
  // credentials (cloud): the storage credentials of the signed-in user
  if (!lan && s.size() == 1 && s[0] == "credentials" && r.method == "GET") {
    // Without credentials set through SetCredentials, the route answers 401.
    if (!credentials_) return JsonAnswer(401, Json{{"error", "Not authorized"}});
    return JsonAnswer(200, *credentials_);
  }
  // football_plays/{guid}/source_videos/{rendition} (LAN host): a source
  // video it was given.
  if (lan && s.size() == 4 && s[0] == "football_plays" && s[2] == "source_videos" &&
      r.method == "GET") {
    // Keyed by "play GUID/rendition GUID", the same key PutSourceVideo writes.
    auto it = source_videos_.find(s[1] + "/" + s[3]);
    if (it == source_videos_.end()) return NotFound();
    return Answer{200, "", {{"Content-Type", "video/mp4"}}, it->second};
  }
  // football_plays/{guid}/source_images and /source_videos (LAN host): the
  // multipart upload of a media file, kept as received.
  if (lan && s.size() == 3 && s[0] == "football_plays" && r.method == "POST" &&
      (s[2] == "source_images" || s[2] == "source_videos")) {
    // The upload is accepted but not stored.
    return Answer{201, "", {}, ""};
  }
  if (!lan) return RouteTrades(r, s, body);
  return NotFound();
}

Answer FakeRemote::RouteTrades(const RecordedRequest& r, const std::vector<std::string>& s,
                               const Json& body) {
  // Compares the path id with each event's cloud id in decimal.
  auto known_event = [&](const std::string& id) {
    mu_.AssertHeld();  // called only from this function, which holds it
    for (const Json& e : events_) {
      if (std::to_string(e.value("id", int64_t{0})) == id) return true;
    }
    return false;
  };
  auto known_team = [&](int64_t id) {
    mu_.AssertHeld();
    for (const Json& t : trade_teams_) {
      if (t.value("id", int64_t{0}) == id) return true;
    }
    return false;
  };
  // football_events/{id}/trade_recipients
  if (s.size() == 3 && s[0] == "football_events" && s[2] == "trade_recipients" &&
      r.method == "GET") {
    if (!known_event(s[1])) return NotFound();
    Json teams = Json::array();
    int64_t page = 1;
    // team_ids is honored only as the first query item. The teams come back in the order the
    // comma-separated ids list them, and page stays 1.
    if (r.query.rfind("team_ids=", 0) == 0) {
      std::stringstream ids(FormValue(r.query, "team_ids"));
      std::string id;
      while (std::getline(ids, id, ',')) {
        for (const Json& t : trade_teams_) {
          if (std::to_string(t.value("id", int64_t{0})) == id) teams.push_back(t);
        }
      }
    } else {
      // A case-insensitive substring match on organization, and empty text matches every team.
      // Matches are numbered from 0 and paged by kTradePageSize: with a size of 10, matches 0 to 9
      // are page 1 and 10 to 19 are page 2.
      const std::string text = Lower(FormValue(r.query, "free_text"));
      const std::string page_text = FormValue(r.query, "page");
      page = page_text.empty() ? 1 : std::stoll(page_text);
      int64_t matched = 0;
      for (const Json& t : trade_teams_) {
        if (Lower(t.value("organization", "")).find(text) == std::string::npos) continue;
        const int64_t on_page = matched++ / kTradePageSize + 1;
        if (on_page == page) teams.push_back(t);
      }
    }
    return JsonAnswer(
        200, Json{{"teams", teams}, {"meta", {{"page", page}, {"limit", kTradePageSize}}}});
  }
  // football_events/{id}/trades
  if (s.size() == 3 && s[0] == "football_events" && s[2] == "trades") {
    if (!known_event(s[1])) return NotFound();
    const int64_t event_id = std::stoll(s[1]);
    if (r.method == "GET") {
      Json list = Json::array();
      for (const auto& [event, trade] : trades_) {
        if (event == event_id) list.push_back(trade);
      }
      return JsonAnswer(200, Json{{"football_event_trades", list}});
    }
    if (r.method == "POST") {
      const Json posted = body.value("football_event_trades", Json::array());
      Json taken = Json::array();
      // A trade to an unknown team is skipped. A trade whose GUID is already held replaces the
      // earlier trade, whichever event that trade belonged to.
      for (Json trade : posted) {
        if (!known_team(trade.value("to_team_id", int64_t{0}))) continue;
        const std::string guid = trade.value("guid", "");
        std::erase_if(trades_, [&](const auto& t) { return t.second.value("guid", "") == guid; });
        trade["id"] = next_id_++;
        trade["trade_status_id"] = kTradePending;
        trade["failed_reason"] = "";
        Stamp(trade);
        trade.erase("revision");
        trades_.emplace_back(event_id, trade);
        taken.push_back(trade);
      }
      return JsonAnswer(201, Json{{"football_event_trades", taken}});
    }
  }
  // football_event_trades/{id}/accept and /reject
  if (s.size() == 3 && s[0] == "football_event_trades" && r.method == "PUT" &&
      (s[2] == "accept" || s[2] == "reject")) {
    // Finds the trade by id in decimal. An unknown id falls through to NotFound.
    for (auto& [event, trade] : trades_) {
      if (std::to_string(trade.value("id", int64_t{0})) != s[1]) continue;
      trade["trade_status_id"] = s[2] == "accept" ? kTradeAccepted : kTradeRejected;
      Stamp(trade);
      trade.erase("revision");
      // The events received through the trade show its new status.
      for (Json& received : events_) {
        // Only events whose from_trade is an object carrying this trade's id are updated and
        // restamped.
        if (!received.contains("from_trade") || !received["from_trade"].is_object()) continue;
        if (received["from_trade"].value("id", int64_t{0}) != trade.value("id", int64_t{0})) {
          continue;
        }
        received["from_trade"]["trade_status_id"] = trade["trade_status_id"];
        Stamp(received);
      }
      return JsonAnswer(200, Json{{"football_event_trade", trade}});
    }
  }
  return NotFound();
}

void FakeRemote::PutSourceVideo(const std::string& play_guid, const std::string& rendition_guid,
                                std::string bytes) {
  concurrency::MutexLock lock(mu_);
  source_videos_[play_guid + "/" + rendition_guid] = std::move(bytes);
}

void FakeRemote::SetCredentials(std::optional<Json> answer) {
  concurrency::MutexLock lock(mu_);
  credentials_ = std::move(answer);
}

}  // namespace repos::api::testing
