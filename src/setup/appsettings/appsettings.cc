#include "setup/appsettings/appsettings.h"

#include <cstdlib>
#include <optional>

#include "concurrency/mutex.h"
#include "logging/log.h"
#include "setup/environment/environment.h"

namespace setup::appsettings {
namespace {

// The host GUID of the process, once start-up has read or made it.
class KeptGuid {
 public:
  void Set(std::optional<std::string> guid) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    guid_ = std::move(guid);
  }
  std::optional<std::string> Get() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return guid_;
  }

 private:
  mutable concurrency::Mutex mu_;
  std::optional<std::string> guid_ GUARDED_BY(mu_);
};

KeptGuid& Kept() {
  static auto* const kept = new KeptGuid();  // never destroyed: tasks may read it at exit
  return *kept;
}

}  // namespace

void SetupSystemIdentifier(AppSettingsStore& store,
                           const std::function<std::string()>& generate_guid) {
  std::string guid;
  auto stored = store.GetAppSetting(kHostGuidSetting);
  if (stored.ok() && !stored->empty()) {
    guid = *stored;
  } else {
    guid = generate_guid();
    apperrors::Status saved = store.SetAppSetting(kHostGuidSetting, guid);
    if (!saved.ok()) logging::Error("Error setting host guid ", saved);
  }
  Kept().Set(std::move(guid));
}

std::string HostGuid() {
  if (std::optional<std::string> kept = Kept().Get()) return *kept;
  const char* guid = std::getenv(environment::kHostGuid);
  return guid == nullptr ? "" : guid;
}

void ResetSystemIdentifierForTesting() { Kept().Set(std::nullopt); }

std::string GetSystemIdentifier() {
  std::string guid = HostGuid();
  if (guid.empty()) {
    logging::Warn(
        "WARNING: An attempt to get the host guid failed. Ensure that SetupSystemIdentifier is "
        "called before is it accessed using GetSystemIdentifier()");
    return "";
  }
  return guid;
}

}  // namespace setup::appsettings
