/*
 * Fetches one queued media file to its local path. process reports a target already on disk at 100
 * % at once; when online and not in lanserver mode it streams the remote body into the path plus
 * the partial suffix, then renames that file into place. The body flows from the shared transport
 * into a sink: its head callback opens the partial file and builds a progress reporter, and its
 * body callback gathers pieces into a buffer that pass_on sends through the reporter and writes to
 * the file. request_ holds the running transfer's cancellation until end_run clears it; cancel
 * uses it to stop the stream and waits on run_ended_ before removing the partial file. The file
 * lock orders partial-file folder creation, removal, mode change and size reads across all items.
 */
#include "queues/priority/download_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "api/client_setups.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "file_uploader/file_uploader.h"
#include "helpers/downloads.h"
#include "helpers/progress.h"
#include "helpers/write_behind.h"
#include "logging/log.h"
#include "repos/api/online_status.h"
#include "repos/socket/message.h"
#include "repos/socket/socket_service.h"
#include "setup/environment/environment.h"

namespace queues::priority {
namespace {

using apperrors::Status;
namespace fs = std::filesystem;

// How long cancel waits for the transfer it stopped to clean up.
constexpr std::chrono::seconds kCancelWaitBound{5};
// The body goes through the progress reporter in pieces of this size: each
// read of the reporter is a hand-off that waits for its listener task, and
// the transport's own pieces are smaller.
constexpr size_t kBodyPiece = 256 * 1024;

// The shared transport: one connection pool per certificate rule.
struct Transports {
  // verified checks the server certificate as usual; lan_host is built from options whose
  // certificate is the deployed LAN one, and each keeps its own connection pool.
  Transports(const api::TransportOptions& options, const api::TransportOptions& pinned)
      : verified(options), lan_host(pinned) {}
  api::HttpTransport verified;
  api::HttpTransport lan_host;
};

concurrency::Mutex transports_mu;
// Process-wide: made by the first download, kept to the end (a test may
// replace it between downloads).
std::shared_ptr<Transports>& TransportSlot() REQUIRES(transports_mu) {
  // Allocated once and never destroyed; callers reach it only under transports_mu.
  static auto* slot = new std::shared_ptr<Transports>();
  return *slot;
}

// Builds the pair on first use from the download set-up's options; the second copy differs only in
// its certificate. A shared_ptr is returned, so a download keeps its transports even if a test
// resets the slot meanwhile.
std::shared_ptr<Transports> GetTransport() EXCLUDES(transports_mu) {
  concurrency::MutexLock lock(transports_mu);
  std::shared_ptr<Transports>& slot = TransportSlot();
  if (!slot) {
    const api::TransportOptions options = api::OptionsFor(api::ClientSetup::kDownload);
    api::TransportOptions pinned = options;
    pinned.certificate = api::ServerCertificate::kDeployedLanCertificate;
    slot = std::make_shared<Transports>(options, pinned);
  }
  return slot;
}

// cancel asks this so that it does nothing when no download has run in this process.
bool TransportMade() EXCLUDES(transports_mu) {
  concurrency::MutexLock lock(transports_mu);
  return TransportSlot() != nullptr;
}

concurrency::Mutex file_mu;  // the file lock

// The unlink result is ignored, so removing a partial file that does not exist causes no error.
void RemovePartial(const std::string& path) EXCLUDES(file_mu) {
  concurrency::MutexLock lock(file_mu);
  ::unlink(path.c_str());
}

// Reads errno when called, so it must run right after the failing system call, before anything
// else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether `url` is on the LAN host of "lanclient" mode, whose certificate
// is the deployed one.
bool IsLanHostAddress(const std::string& url) {
  const current_user::ClientSettingsService settings;
  if (!settings.IsLanClientMode()) return false;
  const std::string base = settings.GetLanServerUrl() + "/";
  return url.compare(0, base.size(), base) == 0;
}

// The body's destination: the partial file, opened once the answer is 200.
struct PartialFile {
  std::string path;
  // -1 while closed; the destructor closes an fd that an early return left open.
  int fd = -1;
  helpers::WriteBehind write_behind;
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
  }
  Status Open() {
    {
      concurrency::MutexLock lock(file_mu);
      // If making the folders fails, the mode change is skipped and open below reports the
      // failure.
      std::error_code ignored;
      fs::create_directories(fs::path(path).parent_path(), ignored);
      if (!ignored) {
        fs::permissions(fs::path(path).parent_path(), fs::perms::all, fs::perm_options::replace,
                        ignored);
      }
    }
    // O_TRUNC discards any partial file left by a run that was killed, so each run writes the body
    // from byte zero.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd >= 0 ? Status::Ok() : Status::Unavailable(Errno("open " + path));
  }
  // Loops until all n bytes are written, retrying on EINTR and on short writes; write_behind
  // learns of the bytes only once they are all on the fd.
  Status Write(const char* data, size_t n) {
    const size_t bytes = n;
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Status::Unavailable(Errno("write " + path));
      data += w;
      n -= static_cast<size_t>(w);
    }
    write_behind.Written(fd, bytes);
    return Status::Ok();
  }
  // Flushes to disk before the close, so that a power cut never leaves a
  // renamed file without its bytes.
  Status Close() {
    // The sync error text is built before close, which could change errno; close runs even after a
    // failed sync, so the fd is never left open.
    const bool synced = ::fsync(fd) == 0;
    const std::string sync_error = synced ? "" : Errno("sync " + path);
    const bool closed = ::close(fd) == 0;
    fd = -1;
    if (!synced) return Status::Unavailable(sync_error);
    if (!closed) return Status::Unavailable(Errno("close " + path));
    return Status::Ok();
  }
};

// Syncs the parent folder so that the rename is durable; failures to open or sync it are ignored
// and not reported.
void SyncFolder(const std::string& file) {
  const int dir = ::open(fs::path(file).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// Total and Length both carry the final size, for example 1234 for a 1234-byte file.
helpers::ProgressObject Complete(int64_t size, const models::DownloadIdentifier& identifier) {
  helpers::ProgressObject record;
  record.total = size;
  record.length = size;
  record.progress = 100;
  record.identifier = identifier;
  return record;
}

}  // namespace

bool DownloadItem::Equals(const PQValue& other) const {
  // An item of any other PQValue type is never equal to a DownloadItem.
  const auto* o = dynamic_cast<const DownloadItem*>(&other);
  return o != nullptr && o->download_ == download_;
}

Status DownloadItem::process() {
  const std::string& local = download_.local;
  std::error_code ec;
  // The error_code form does not throw; a missing path has type not_found and falls through to the
  // download.
  const fs::file_status st = fs::status(local, ec);
  if (fs::exists(st)) {
    // A failed size read reports 0 rather than failing the item.
    const uint64_t size = fs::file_size(local, ec);
    helpers::AddToDownloadCompletedGuids(download_.identifier);
    repos::socket::SocketService{}.CreateBulkMessageAndSend(
        "progress",
        repos::socket::Info::Of(
            Complete(ec ? 0 : static_cast<int64_t>(size), download_.identifier)),
        "", false, false);
    return Status::Ok();
  }
  // Any stat failure other than a missing file, such as a permission error, fails the item without
  // fetching.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Status::Unavailable("stat " + local + ": " + ec.message());
  }
  // In lanserver mode nothing is fetched; like being offline, it ends in kDownloadOfflineText.
  if (repos::api::OnlineStatus().IsOnline() &&
      !current_user::ClientSettingsService().IsLanServerMode()) {
    return DownloadFile(download_.remote, local);
  }
  return Status::Unavailable(kDownloadOfflineText);
}

Status DownloadItem::DownloadFile(const std::string& url, const std::string& save_path) {
  logging::WithFields({{"url", logging::V(url)}, {"savePath", logging::V(save_path)}})
      .Debug("Downloading File");
  api::HttpRequest request;
  request.method = "GET";
  request.url = url;
  if (current_user::ClientSettingsService().IsLanClientMode()) {
    const auto profile = current_user::GetProfile();
    // 0 is sent when no profile is stored.
    request.headers.emplace_back("TeamId", std::to_string(profile ? profile->team_id : 0));
  }
  auto cancellation = std::make_shared<api::Cancellation>();
  {
    // Published before the stream starts so that cancel can reach this transfer; end_run clears
    // it.
    concurrency::MutexLock lock(mu_);
    request_ = cancellation;
  }

  PartialFile partial;
  // The body never lands at save_path directly: the partial path is renamed only after a full,
  // synced write.
  partial.path = save_path + setup::environment::kDownloadPartialSuffix;
  std::unique_ptr<helpers::ProgressIndicator> indicator;
  // The body is gathered here a piece at a time, and written from here.
  std::vector<char> buffer(kBodyPiece);
  size_t filled = 0;
  Status file_error;
  api::BodySink sink;
  sink.on_head = [&](int status, const api::HeaderFields& headers) {
    // Returning false refuses the body; the non-200 status is handled after Stream returns, and no
    // partial file has been opened.
    if (status != 200) return false;
    helpers::ProgressObject record;
    record.length = -1;
    const std::string length = api::HeaderValue(headers, "Content-Length");
    if (!length.empty()) {
      char* end = nullptr;
      // Only a whole, non-negative decimal sets the length: "5000" gives 5000, while "50x" or "-1"
      // leave -1, the unknown length.
      const long long n = std::strtoll(length.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && n >= 0) record.length = n;
    }
    record.identifier = download_.identifier;
    // Its reads are of the gathered piece, which is in the buffer already:
    // each reads all it is given.
    indicator = std::make_unique<helpers::ProgressIndicator>(
        [](std::span<char> into) {
          // Reports all of into as read without copying, because pass_on hands it bytes already in
          // buffer.
          return helpers::ReadResult{into.size(), false, Status::Ok()};
        },
        record);
    // An open failure is kept rather than returned, so the head is still accepted; the first body
    // piece then returns it and stops the stream.
    file_error = partial.Open();
    return true;
  };
  // The gathered piece through the reporter into the partial file.
  auto pass_on = [&]() -> Status {
    // The reporter sees the filled bytes and returns how many to write; filled goes back to zero
    // for the next piece.
    const helpers::ReadResult read = indicator->Read(std::span<char>(buffer.data(), filled));
    filled = 0;
    return partial.Write(buffer.data(), read.count);
  };
  sink.on_body = [&](std::string_view data) -> Status {
    if (!file_error.ok()) return file_error;
    // Any bytes still counted in filled when Stream returns are passed on after it.
    return helpers::GatherPieces(data, buffer, &filled, pass_on);
  };

  const std::shared_ptr<Transports> shared = GetTransport();
  const api::HttpTransport& transport = IsLanHostAddress(url) ? shared->lan_host : shared->verified;
  // The sink's callbacks capture this frame's locals by reference, so Stream must be done with
  // them before DownloadFile returns.
  apperrors::Result<api::HttpResponse> answer = transport.Stream(request, sink, cancellation.get());

  // Every return from here on calls this, directly or through copy_failed, so request_ is null
  // again and a waiting cancel wakes.
  auto end_run = [&] {
    concurrency::MutexLock lock(mu_);
    request_ = nullptr;
    run_ended_.SignalAll();
  };
  // Closes the fd without syncing and deletes the partial file, so a failed run leaves no bytes
  // behind.
  auto copy_failed = [&](const Status& error) {
    if (partial.fd >= 0) {
      ::close(partial.fd);
      partial.fd = -1;
    }
    RemovePartial(partial.path);
    logging::Error("Error while download file ", error.message());
    end_run();
    return error;
  };

  if (!answer.ok()) {
    // No head was accepted, so neither a file nor a reporter exists and there is nothing to
    // remove.
    if (!indicator) {
      logging::Error("Error while downloading in client.Do ", answer.status().message());
      end_run();
      return answer.status();
    }
    // The body broke off: the reporter hears of it as a failed read.
    const Status cause = answer.status();
    // A one-off reporter with the same record, whose only read fails with cause, so the progress
    // listener hears of the failure for this identifier.
    helpers::ProgressIndicator(
        [&cause](std::span<char>) {
          return helpers::ReadResult{0, false, cause};
        },
        indicator->record())
        .Read(std::span<char>(buffer));
    return copy_failed(cause);
  }
  // on_head refused the body, so no partial file was opened; the error text is the status's reason
  // phrase, such as "Not Found" for 404.
  if (answer->status != 200) {
    end_run();
    return Status::Unavailable(file_uploader::StatusText(answer->status));
  }
  // A 200 with no head callback, a file that failed to open, and a tail piece still in buffer are
  // handled in that order before the close.
  if (!indicator) return copy_failed(Status::Unavailable("answer without a body"));
  if (!file_error.ok()) return copy_failed(file_error);
  if (filled > 0) {
    if (Status passed = pass_on(); !passed.ok()) return copy_failed(passed);
  }
  // Close syncs before it closes, so the file renamed below holds all its bytes.
  if (Status closed = partial.Close(); !closed.ok()) return copy_failed(closed);

  int64_t size = 0;
  {
    concurrency::MutexLock lock(file_mu);
    // The mode change and size read share the file lock with other items' folder creation and
    // removal.
    if (::chmod(partial.path.c_str(), 0777) != 0) {
      const Status error = Status::Unavailable(Errno("chmod " + partial.path));
      ::unlink(partial.path.c_str());
      logging::Error("Error while setting 777 permissions ", error.message());
      end_run();
      return error;
    }
    struct stat st {};
    // A failed stat leaves size at 0 in the completion report.
    if (::stat(partial.path.c_str(), &st) == 0) size = st.st_size;
  }
  // rename replaces any file at save_path in one step, so a reader sees either no target or the
  // whole file.
  if (::rename(partial.path.c_str(), save_path.c_str()) != 0) {
    const Status error = Status::Unavailable(Errno("rename " + partial.path));
    RemovePartial(partial.path);
    end_run();
    return error;
  }
  SyncFolder(save_path);
  end_run();
  // Only now, with the file in place, is the download reported complete.
  helpers::AddToDownloadCompletedGuids(download_.identifier);
  helpers::SendProgressMessage(Complete(size, download_.identifier));
  return Status::Ok();
}

void DownloadItem::cancel() {
  // With no transport made, no download can have run here, so nothing is stopped or removed.
  if (!TransportMade()) return;
  logging::WithFields({{"savePath", logging::V(download_.local)}}).Debug("Cancelling download");
  {
    concurrency::MutexLock lock(mu_);
    if (request_) {
      // The stream then fails, and DownloadFile's end_run clears request_ and signals run_ended_.
      // This waits for that for at most kCancelWaitBound, then removes the partial file either
      // way.
      request_->Cancel();
      const auto give_up = std::chrono::steady_clock::now() + kCancelWaitBound;
      while (request_ && std::chrono::steady_clock::now() < give_up) {
        run_ended_.WaitUntil(mu_, give_up);
      }
    }
  }
  // This path matches DownloadFile's partial path when process started the download with
  // download_.local.
  RemovePartial(download_.local + setup::environment::kDownloadPartialSuffix);
}

namespace testing {
// Drops the slot's reference; a download still holding its shared_ptr keeps the old transports
// until it ends.
void ResetDownloadTransport() {
  concurrency::MutexLock lock(transports_mu);
  TransportSlot().reset();
}
}  // namespace testing

}  // namespace queues::priority
