/*
 * Serves and saves the desktop client's settings, each handler ending in a 200 or in a 500 built
 * from the failing Status. GetGlobal reads a file, Get and Post go through the client-settings
 * service and the user-settings context, and GetCloud goes through the cloud-settings context
 * using the route context's reference member.
 */
#include "routes/settings_handlers.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "contexts/cloud_settings/cloud_settings.h"
#include "contexts/user_settings/user_settings.h"
#include "current_user/client_settings.h"

namespace routes {

void SettingsHandler::GetGlobal(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  // A folder opens as a stream but reads nothing: only a file will do.
  std::error_code error;
  // The error_code overload reports a missing path as false instead of throwing.
  const bool is_file = std::filesystem::is_regular_file(kGlobalSettingsFile, error);
  std::ifstream in;
  if (is_file) in.open(kGlobalSettingsFile, std::ios::binary);
  std::string content;
  if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An empty but readable file passes these tests and is served as a 200 with an empty body.
  if (!is_file || !in.is_open() || in.bad()) {
    TriggerInternalErrorResponse(
        w, apperrors::Status::Internal(std::string("cannot read ") + kGlobalSettingsFile));
    return;
  }
  w.WriteHeader(200);
  w.Write(content);
}

void SettingsHandler::Get(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  auto text = current_user::ClientSettingsService().GetLastUserSettings();
  if (!text.ok()) {
    TriggerInternalErrorResponse(w, text.status());
    return;
  }
  w.WriteHeader(200);
  w.Write(text->empty() ? "{}" : *text);
}

void SettingsHandler::Post(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  auto body = ReadBody(r);
  if (!body.ok()) {
    TriggerInternalErrorResponse(w, body.status());
    return;
  }
  // Saved with ctx.background. A refused text, such as one with no mode, leaves the stored
  // settings and the mode as they were.
  apperrors::Status saved = contexts::user_settings::SaveUserSettings(*body, ctx.background);
  if (!saved.ok()) {
    TriggerInternalErrorResponse(w, saved);
    return;
  }
  w.WriteHeader(200);
}

void SettingsHandler::GetCloud(const RouteContext& ctx, net::ResponseWriter& w, net::Request&) {
  auto settings = contexts::cloud_settings::Get(ctx.reference);
  if (!settings.ok()) {
    TriggerInternalErrorResponse(w, settings.status());
    return;
  }
  WriteJsonAnswer(w, 200, *settings);
}

}  // namespace routes
