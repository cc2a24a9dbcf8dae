// LAN routes of a LAN host for program files: the upload of a new build of
// this service's program, and the upload, download and reset of the camera
// app package that the host hands out to its camera devices. An upload is
// taken only when it is newer than what the host has (the version rules of
// compareVersionsAndBuilds); its body is a multipart/form-data upload,
// streamed to a file by the server.
// Safe for concurrent use; the handlers hold no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

inline constexpr std::string_view kBuildNotParsedText = "New Build was not parsed correctly";
inline constexpr std::string_view kWrongArchitectureText = "Wrong architecture";
inline constexpr std::string_view kVersionNotNewerText = "Version is not newer";
inline constexpr std::string_view kExpectingFileText =
    "Expecting a multipart form submission containing the file.";
inline constexpr std::string_view kFileSavedText = "The file saved successfully.";

// POST "/lan/app_update": the TeamId check (401); the form values
// "new_version", "new_build" and "arch" (the body first, then the query); 400
// kBuildNotParsedText for a "new_build" that is not a base-10 64-bit
// integer, then 400 kWrongArchitectureText for an "arch" other than
// "amd64", then 400 kVersionNotNewerText unless the version and build are
// newer than the running ones (the configuration's); 400 kExpectingFileText
// without the file part "file"; 422 "The update file could not be saved on
// the host." when it cannot be stored (SaveAppUpdate). Answers 201
// {"success": kFileSavedText} and a line feed. Each refusal is logged at
// error level first ("OfflineAppUpdatePost:...").
void OfflineAppUpdatePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// POST "/lan/vyn_update": the TeamId check (401); compares "new_version"
// and "new_build" with the held package version, the storage entries
// "vyn.version" ("1.0" when empty or unreadable) and "vyn.build" (read as a
// single-precision number cut to an integer; 1 when empty or unreadable, 0
// when not a number): 400 kBuildNotParsedText, 400 kVersionNotNewerText,
// 400 kExpectingFileText and 422 as the program update (no architecture
// test); stores the file with SaveVYNUpdate, then the sent version and
// build texts as the held ones (their write failures unreported), and
// answers 201 {"success": kFileSavedText} and a line feed. Logs the held
// and the sent version and build at error level on every request that
// passes the check, each refusal before its answer.
void OfflineVYNUpdatePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// GET "/lan/vyn_update": the TeamId check (401, after logging "NOT
// AUTHORIZED" at error level); Content-Disposition "attachment;
// filename=lorvanta_vyn.apk", then the package file by localFile; 500 when
// it cannot be opened.
void OfflineVYNAPKGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// DELETE "/lan/vyn_update": the TeamId check (401); removes "vyn.version"
// and "vyn.build" (failures and absent entries unreported) and answers 204.
// The package file stays.
void OfflineVYNDelete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// -1, 0 or 1 as version1 with build1 is older than, as new as or newer than
// version2 with build2: the "."-separated parts both versions have are
// compared in order as decimal integers (a part that is not one counts 0);
// parts beyond the shorter version are not compared; when all compared
// parts are equal, the builds decide.
int compareVersionsAndBuilds(std::string_view version1, std::string_view version2, int64_t build1,
                             int64_t build2);

}  // namespace routes
