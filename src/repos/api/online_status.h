// The online status: the process-wide answer to whether the remote party
// is reachable (the cloud service in "cloud" mode, the LAN host in
// "lanclient" mode, this machine's own LAN API in "lanserver" mode), the
// reachability heartbeat to a LAN host and the Features it answers, and the
// last 60 connectivity checks. The service starts offline; one success
// report makes it online, a failure that follows another failure (no
// success between) makes it offline.
// Safe for concurrent use. Reports and history events go through two
// bounded queues (100 each), and the request layer's answer reports
// through a hand-off that never waits, to the one listener task, the only
// writer of the flag and the history; `onlineMutex` guards every value
// below, except the desktop-client count (client_count.h), which is atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "models/devices.h"
#include "models/time.h"

namespace repos::api {

// Stateless: every instance works on the one process-wide state.
class OnlineStatus {
 public:
  // One report: true a success, false a failure. Waits while the report
  // queue is full.
  void UpdateOnlineStatus(bool online) const;
  // The report of one cloud request: only in "cloud" mode, a success when
  // an answer came (whatever its status), else a failure; nothing in the
  // other modes. Never waits: of the answer reports the listener has not
  // taken yet, only the last two are kept, which leave the flag as all of
  // them would.
  void UpdateOnlineStatusFromHTTPResponse(bool got_answer) const;
  bool IsOnline() const;

  // One connectivity check of the current mode, then the "online" push
  // (its error flag is true while offline, read when the push is made):
  // - fake-offline switch on: one failure, no check;
  // - "cloud": only while offline with a desktop client connected, a GET of
  //   the reachability page; any answer is a success;
  // - "lanserver": the heartbeat to this machine's own LAN API at its LAN
  //   address and LAN port (no LAN address: a failure);
  // - "lanclient": the heartbeat to the stored LAN host;
  // - no mode: nothing.
  // Every check that tried an address adds a history entry.
  void TimedCheckIsOnline() const;

  // One GET of the reachability page with a client of its own; true when
  // any answer arrives. Reports and records nothing.
  bool CanReachCloud() const;

  // This machine's Device record, as the heartbeat sends it.
  models::Device CreateDeviceMessage() const;

  // Flips the fake-offline switch and returns its new value; turning it on
  // reports one failure at once. While it is on every check is a failure.
  bool ToggleFakeOfflineMode() const;

  // Asks the listener to empty the history (the flag and the failure count
  // stay as they are).
  void ClearConnectionHistory() const;
  void ClearLastConnectedAt() const;
  void ClearAtLeastOneNonZeroStatusCode() const;

  // The LAN host's last Features: an empty record before any heartbeat,
  // none after a failed one (or an answer that did not decode).
  std::optional<models::Features> Features() const;
  // When a heartbeat last got the answer 200; none before that.
  std::optional<models::Time> LastConnectedAt() const;
  // A copy of the history, oldest first (at most 60 entries).
  std::vector<models::Connection> ConnectionHistory() const;
};

// Starts the listener task (once) and installs the request layer's online
// hook (api/online_hook.h): its gate reads IsOnline, its answers go to
// UpdateOnlineStatusFromHTTPResponse. Start-up calls it before the first
// request and the first TimedCheckIsOnline; reports made earlier wait in
// the queue.
void InitOnlineStatusManager();

// Tear-down: ends the listener task once it has taken what was queued
// before, and waits for it. It is not started again; later reports are
// never taken.
void StopOnlineStatusManager();

// Test seam: replaces the "online" push, which otherwise goes through the
// push hub (SocketService's CreateMessageAndSend with event "online", no
// info, an empty message, partial false and the error flag); null restores
// the hub.
void SetOnlinePushSender(std::function<void(bool error)> send);

namespace testing {
// Test seams. Reset: the state as the process starts (offline, empty
// history, empty Features, switches off, failure count 0), after every
// queued report was handled. Drain: waits until the listener has handled
// everything queued so far.
void ResetOnlineStatus();
void DrainOnlineStatus();
// Holds the listener while it lives: once constructed, the listener has
// taken everything queued before and handles nothing more until the
// object goes.
class ScopedListenerPause {
 public:
  ScopedListenerPause();
  ~ScopedListenerPause();
  ScopedListenerPause(const ScopedListenerPause&) = delete;
  ScopedListenerPause& operator=(const ScopedListenerPause&) = delete;

 private:
  std::promise<void> resume_;
};
// Moves the time at which the non-zero-status flag was set into the past.
void AgeNonZeroStatusFlag(std::chrono::seconds by);
// The non-zero-status flag as it stands.
bool AtLeastOneNonZeroStatusCode();
}  // namespace testing

}  // namespace repos::api
