#include "repos/api/testing/fake_remote.h"

#include <sstream>
#include <utility>

#include "models/time.h"

namespace repos::api::testing {
namespace {

using ::api::testing::Answer;
using ::api::testing::RecordedRequest;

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

Answer JsonAnswer(int status, const Json& body) { return Answer{status, "", {}, body.dump()}; }
// The cloud's and the LAN host's refusal of a GUID that is already held.
Answer Taken() { return JsonAnswer(422, Json{{"guid", Json::array({"has already been taken"})}}); }
Answer NotFound() {
  return Answer{404, "", {}, "The record you were searching for was not found."};
}

bool Respond(const RecordedRequest& r) {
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

Json* FindByGuid(std::vector<Json>& records, const std::string& guid) {
  for (Json& r : records) {
    if (r.value("guid", "") == guid) return &r;
  }
  return nullptr;
}

void Merge(Json& into, const Json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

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

void FakeRemote::Reset() {
  concurrency::MutexLock lock(mu_);
  events_.clear();
  plays_.clear();
  scripted_.clear();
  requests_.clear();
  credentials_.reset();
}

void FakeRemote::Script(Answer answer) {
  concurrency::MutexLock lock(mu_);
  scripted_.push_back(std::move(answer));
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
  if (!scripted_.empty()) {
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

Json* FakeRemote::FindPlay(const std::string& key, bool by_id) {
  for (Json& p : plays_) {
    if (by_id ? std::to_string(p.value("id", int64_t{0})) == key : p.value("guid", "") == key) {
      return &p;
    }
  }
  return nullptr;
}

Answer FakeRemote::Route(const RecordedRequest& r) {
  const bool lan = kind_ == Kind::kLanHost;
  std::vector<std::string> s = Segments(r.path);
  const std::string prefix = lan ? "lan" : "api";
  if (s.empty() || s[0] != prefix) return NotFound();
  s.erase(s.begin());
  if (!lan) {
    if (s.empty() || s[0] != "v1") return NotFound();
    s.erase(s.begin());
  }
  const Json body = r.body.empty() ? Json() : Json::parse(r.body, nullptr, false);
  const bool write = r.method == "PUT" || r.method == "PATCH";

  // The answer to an update: the record on request, else no content.
  auto updated = [&](const char* key, const Json& record) {
    if (Respond(r)) return JsonAnswer(200, Json{{key, record}});
    return Answer{204, "", {}, ""};
  };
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
    Json* play = FindPlay(s[1], !lan);
    if (play == nullptr) return NotFound();
    const bool image = s[2] == "images";
    Json entry = body.value(image ? "image" : "football_play_video", Json::object());
    Json& list = (*play)[image ? "images" : "videos"];
    if (!list.is_array()) list = Json::array();
    if (entry.contains("guid") &&
        FindByGuid(list.get_ref<Json::array_t&>(), entry.value("guid", "")) != nullptr) {
      return Taken();
    }
    entry["id"] = next_id_++;
    entry["play_guid"] = play->value("guid", "");
    entry.erase("synced");
    list.push_back(entry);
    Stamp(*play);
    const char* key = image ? (lan ? "football_play_image" : "image") : "football_play_video";
    return JsonAnswer(201, Json{{key, entry}});
  }
  // credentials (cloud): the storage credentials of the signed-in user
  if (!lan && s.size() == 1 && s[0] == "credentials" && r.method == "GET") {
    if (!credentials_) return JsonAnswer(401, Json{{"error", "Not authorized"}});
    return JsonAnswer(200, *credentials_);
  }
  // football_plays/{guid}/source_images and /source_videos (LAN host): the
  // multipart upload of a media file, kept as received.
  if (lan && s.size() == 3 && s[0] == "football_plays" && r.method == "POST" &&
      (s[2] == "source_images" || s[2] == "source_videos")) {
    return Answer{201, "", {}, ""};
  }
  return NotFound();
}

void FakeRemote::SetCredentials(std::optional<Json> answer) {
  concurrency::MutexLock lock(mu_);
  credentials_ = std::move(answer);
}

}  // namespace repos::api::testing
