// The six client set-ups of the service's outbound HTTP: each with its own
// time-outs, proxy rule and certificate rule. The cloud and LAN host set-ups
// are kept clients of the request layer; the others are made per use.
// Safe for concurrent use. Tests shorten the time-outs through the seam
// below; the service uses the defaults.
#pragma once

#include "api/http_transport.h"

namespace api {

enum class ClientSetup {
  // The cloud service: dial 10 s, TLS 10 s, overall 30 s, no proxy, the
  // system's trusted roots; connections kept.
  kCloud,
  // The LAN host of "lanclient" mode: overall 5 s, nothing else; no proxy;
  // only the deployed LAN certificate; connections kept.
  kLanHost,
  // The cloud reachability page: dial 10 s, TLS 10 s, overall 30 s; the
  // environment's proxy; a fresh connection per fetch.
  kReachability,
  // The reachability heartbeat to a LAN host: dial, TLS, answer header and
  // TCP keep-alive 1.75 s each, so a check ends within its 2-second period;
  // a stalled answer body is also given up after 1.75 s; the environment's
  // proxy; only the deployed LAN certificate; a fresh connection per check.
  kHeartbeat,
  // The multipart uploader: dial 5 s, TLS 5 s; no overall limit but 30 s
  // without any byte moving while the file goes out or the answer comes in;
  // the answer's header within 30 s of the body's end (the LAN host stores
  // the file before it answers); keep-alive 30 s; the environment's proxy;
  // a fresh connection per upload. Its certificate rule is the caller's.
  kUploader,
  // The media downloads: dial 5 s, TLS 5 s, answer header 5 s, overall
  // 30 s covering the whole body, keep-alive 30 s; the environment's proxy;
  // connections kept. The system's trusted roots; the LAN host's
  // downloads use the same limits with only the deployed LAN certificate.
  kDownload,
};

// The options of a set-up (the defaults above, unless a test replaced them).
TransportOptions OptionsFor(ClientSetup setup);

namespace testing {
// Test seam: replaces a set-up's options until RestoreClientSetups. Kept
// clients made before keep their options (see api.h's reset seam).
void OverrideClientSetup(ClientSetup setup, TransportOptions options);
void RestoreClientSetups();
}  // namespace testing

}  // namespace api
