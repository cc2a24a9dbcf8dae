#include "routes/settings_handlers.h"

#include <fstream>
#include <iterator>
#include <string>

#include "routes/answers.h"

namespace routes {

void SettingsHandler::GetGlobal(net::ResponseWriter& w, net::Request&) {
  std::ifstream in(kGlobalSettingsFile, std::ios::binary);
  std::string content;
  if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    TriggerInternalErrorResponse(
        w, apperrors::Status::Internal(std::string("cannot read ") + kGlobalSettingsFile));
    return;
  }
  w.WriteHeader(200);
  w.Write(content);
}

}  // namespace routes
