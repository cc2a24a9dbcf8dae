// The push messages the service sends to desktop clients and their JSON
// frames: {"event": ..., "data": {"Info", "Message", "Partial", "Error"}} for
// one message, {"event": ..., "data": [whole messages]} for a bulk frame.
// Values only: not synchronised; the functions keep no state.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/fields.h"
#include "models/json_form.h"

namespace repos::socket {

// The payload of a push message, held in its JSON form.
class Info {
 public:
  // No payload: "Info" is null.
  static Info None() { return Info(); }
  // Already-encoded JSON text, written as it is (the caller vouches for it).
  static Info Json(std::string encoded) { return Info(std::move(encoded), true); }
  // A record (or any member type of models/fields.h) in its JSON form. A
  // value holding a number that JSON cannot carry (NaN, an infinity) is not
  // encodable, and a message carrying it is dropped when it is encoded.
  template <class T>
  static Info Of(const T& value);

  bool none() const { return !json_.has_value(); }
  bool encodable() const { return encodable_; }
  // The JSON text; only when neither none() nor unencodable.
  const std::string& json() const { return *json_; }

  friend bool operator==(const Info&, const Info&) = default;

 private:
  Info() = default;
  Info(std::string json, bool encodable) : json_(std::move(json)), encodable_(encodable) {}

  std::optional<std::string> json_;
  bool encodable_ = true;
};

// One push message.
struct SocketMessage {
  std::string event;  // the event name ("online", "progress", ...)
  Info info = Info::None();
  std::string message;   // human-readable, often empty
  bool partial = false;  // the sender's operation is still under way
  bool error = false;    // the sender's error flag

  friend bool operator==(const SocketMessage&, const SocketMessage&) = default;
};

// The frame of one message; nullopt when its info is not encodable.
std::optional<std::string> EncodeSocketMessage(const SocketMessage& message);

// The frame of several messages: "event" is the first message's event,
// "data" the whole messages in order. nullopt for an empty list or when any
// info is not encodable.
std::optional<std::string> EncodeBulkSocketMessage(const std::vector<SocketMessage>& messages);

namespace internal {
// True when the value holds a float or double that is NaN or infinite.
template <class T>
bool HoldsNonFinite(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(v);
  } else if constexpr (models::IsOptional<T>::value) {
    return v.has_value() && HoldsNonFinite(*v);
  } else if constexpr (models::IsVector<T>::value) {
    for (const auto& e : v) {
      if (HoldsNonFinite(e)) return true;
    }
    return false;
  } else if constexpr (models::Described<T>) {
    bool found = false;
    v.VisitFields([&found](const models::FieldInfo& f, const auto& member) {
      if (f.InJson() && !found) found = HoldsNonFinite(member);
    });
    return found;
  } else {
    return false;
  }
}
}  // namespace internal

template <class T>
Info Info::Of(const T& value) {
  if (internal::HoldsNonFinite(value)) return Info(std::string(), false);
  return Info(models::ToJson(value), true);
}

}  // namespace repos::socket
