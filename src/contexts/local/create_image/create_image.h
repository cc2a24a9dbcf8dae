// The desktop capture of a play's image: checks the description, copies
// the client's file into the media tree under this machine's camera, adds
// the image to the stored play, removes the client's file, and queues the
// play for upload. A play holds at most one image per camera.
// No state of its own; safe for concurrent use: captures of one play are
// serialised (PlayMediaLock), so only one image per camera is ever added.
#pragma once

#include <cstdint>
#include <string>

#include "apperrors/status.h"
#include "contexts/local/create_play/create_play.h"
#include "models/fields.h"
#include "models/plays.h"

namespace contexts::local::create_image {

inline constexpr char kPlayNotFoundText[] = "The requested play could not be found.";
inline constexpr char kImageNotSavedText[] = "The image data could not be saved.";
inline constexpr char kInvalidFilePathText[] =
    "An image must have a valid fully qualified file path.";

// Read from the request body by path tags.
struct CreateImageForm {
  std::string Guid;
  std::string PlayGuid;
  std::string Filename;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Filepath;  // the client's file on this machine; not stored

  LV_VISIT_FIELDS(CreateImageForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "-", "-", "football_play_image.guid"}, s.Guid);
    v(FieldInfo{"PlayGuid", "-", "-", "football_play_image.play_guid"}, s.PlayGuid);
    v(FieldInfo{"Filename", "-", "-", "football_play_image.file_name"}, s.Filename);
    v(FieldInfo{"Width", "-", "-", "football_play_image.width"}, s.Width);
    v(FieldInfo{"Height", "-", "-", "football_play_image.height"}, s.Height);
    v(FieldInfo{"Filepath", "-", "-", "football_play_image.file_path"}, s.Filepath);
  }

  // The first failing check (InvalidArgument): guid (contexts::CheckGuid),
  // play guid, width and
  // height not negative, file name, file path.
  apperrors::Status Validate() const;
};

class CreateImageContext {
 public:
  explicit CreateImageContext(const CreateImageForm& form, create_play::CaptureDeps deps = {})
      : form_(form), deps_(std::move(deps)) {}

  // The new image, or the first failure, in this order: kPlayNotFoundText
  // (the play cannot be read or is not stored); the form checks; a lookup
  // failure; "An image with the guid <guid> has already been taken" (in any
  // play); "Local: An image already exists for this camera id. <camera>.
  // Image Guid: <guid>"; kInvalidFilePathText for a path that is not a
  // regular file; the file system's failure to make the folder or copy the
  // file; kImageNotSavedText when the record cannot be stored (the copy is
  // removed). Until the record is stored the client's file stays; once it
  // is, the file is removed and the play queued, in every mode.
  apperrors::Result<models::Play_Image> Run() const;

 private:
  const CreateImageForm& form_;
  create_play::CaptureDeps deps_;
};

}  // namespace contexts::local::create_image
