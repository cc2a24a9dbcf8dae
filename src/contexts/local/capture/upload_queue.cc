#include "contexts/local/capture/upload_queue.h"

#include "queues/upload_manager.h"

namespace contexts::local {

UploadQueue DefaultUploadQueue() {
  return UploadQueue{
      .add = [](const std::string& play_guid) { queues::AddToUploadQueue(play_guid); },
      .skip = [](const models::Play& play) { return queues::SkipUploadQueue(play); },
  };
}

}  // namespace contexts::local
