#include "routes/settings_handlers.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace routes {

void SettingsHandler::GetGlobal(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  // A folder opens as a stream but reads nothing: only a file will do.
  std::error_code error;
  const bool is_file = std::filesystem::is_regular_file(kGlobalSettingsFile, error);
  std::ifstream in;
  if (is_file) in.open(kGlobalSettingsFile, std::ios::binary);
  std::string content;
  if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!is_file || !in.is_open() || in.bad()) {
    TriggerInternalErrorResponse(
        w, apperrors::Status::Internal(std::string("cannot read ") + kGlobalSettingsFile));
    return;
  }
  w.WriteHeader(200);
  w.Write(content);
}

}  // namespace routes
