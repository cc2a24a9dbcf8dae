/*
 * Reads the application mode on each call and builds a new messenger for it, so a change of mode
 * is seen by the next call.
 */
#include "contexts/messenger/messenger.h"

#include "current_user/client_settings.h"
#include "orbisk/orbisk.h"

namespace contexts::messenger {

std::unique_ptr<messengers::Messenger> NewMessenger() {
  switch (current_user::ClientSettingsService().GetMode()) {
    case current_user::ApplicationMode::kLanClient:
      return messengers::NewLanHostProxyMessenger();
    case current_user::ApplicationMode::kCloud:
      return messengers::NewPubNubMessenger();
    // Every mode not matched above lands here.
    default:
      return messengers::NewOrbiskMessenger(orbisk::DefaultInstance());
  }
}

}  // namespace contexts::messenger
