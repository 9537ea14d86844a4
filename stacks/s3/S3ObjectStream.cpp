/*
 * Moves one S3 object through a StackFileStream, downloading on a detached thread and uploading in
 * a single request. forReading() takes a process-wide permit, then starts a thread whose
 * Download::run() makes the requests; the client gets the Download as its handler, and onData()
 * queues the chunks that read() takes out. Both sides meet in Download under `lock` and wake each
 * other through `changed`. A writing stream has no Download: write() gathers chunks and a null
 * chunk sets off upload(). Failures end up as the stream's exception.
 */
#include "stacks/s3/S3ObjectStream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <thread>

#include "foundation/Logr.h"
#include "stacks/s3/S3Client.h"

namespace kavrell {
namespace {

constexpr const char* kDownloadFailure = "problem downloading data";
constexpr const char* kUploadFailure = "could not upload data";

// Never destroyed: a download may still end while the process exits.
std::counting_semaphore<StackAWSStream::kDownloadsAtOnce>& downloadPermits() {
  static auto& permits =
      *new std::counting_semaphore<StackAWSStream::kDownloadsAtOnce>(StackAWSStream::kDownloadsAtOnce);
  return permits;
}

}  // namespace

// The state a download shares with its stream; guarded by `lock`.
struct StackAWSStream::Download : S3GetHandler {
  std::shared_ptr<S3Client> client;
  std::string key;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<StackFileChunk> buffers;
  size_t unread = 0;
  int64_t expected = -1;  // the listed size; -1 until known
  int64_t pushed = 0;
  int64_t popped = 0;
  bool finished = false;
  bool cancelled = false;
  std::optional<KLException> failure;
  // Of the running request (download thread only):
  std::string etag;
  int64_t requestedFrom = 0;
  int64_t ignore = 0;
  bool wrongSize = false;

  void onHead(const S3ObjectHead& head) override {
    if (etag.empty()) etag = head.etag;
    // A service that ignores the range sends the object from its first byte again.
    ignore = (requestedFrom > 0 && head.httpStatus == 200) ? requestedFrom : 0;
    std::lock_guard<std::mutex> guard(lock);
    if (expected < 0) expected = head.totalSize;
    if (head.totalSize >= 0 && expected >= 0 && head.totalSize != expected) wrongSize = true;
  }

  bool onData(std::span<const uint8_t> chunk) override {
    if (wrongSize) return false;
    // Example: 40 bytes were queued, the restart asks from 40 and gets status 200, so `ignore` is
    // 40. A 30-byte chunk is dropped whole and leaves 10; the next 30-byte chunk loses 10 and
    // queues 20.
    if (ignore > 0) {
      const size_t dropped = size_t(std::min<int64_t>(ignore, int64_t(chunk.size())));
      ignore -= int64_t(dropped);
      chunk = chunk.subspan(dropped);
    }
    if (chunk.empty()) return true;
    std::unique_lock<std::mutex> guard(lock);
    // Checked before queueing, so the reader never receives a byte beyond the expected size.
    if (expected >= 0 && pushed + int64_t(chunk.size()) > expected) {
      wrongSize = true;
      return false;
    }
    buffers.push_back(std::make_shared<const PlistData>(chunk.begin(), chunk.end()));
    pushed += int64_t(chunk.size());
    unread += chunk.size();
    // The chunk is queued before the wait, so `unread` can pass kUnreadLimit by up to one chunk.
    // The wait releases `lock`, which lets read() drain the queue or the destructor cancel.
    changed.notify_all();
    // Back-pressure: the socket rests while the reader is behind.
    changed.wait(guard, [&] { return cancelled || unread < kUnreadLimit; });
    return !cancelled;
  }

  void finish(std::optional<KLException> error) {
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    if (error) failure = std::move(error);
    changed.notify_all();
  }

  bool isCancelled() {
    std::lock_guard<std::mutex> guard(lock);
    return cancelled;
  }

  // One try; the failure that ends it, or none.
  std::optional<S3Error> attempt() {
    S3GetRequest request;
    {
      std::lock_guard<std::mutex> guard(lock);
      requestedFrom = pushed;
    }
    if (requestedFrom > 0) request.rangeStart = requestedFrom;
    request.ifMatch = etag;
    try {
      client->getObject(key, request, *this);
    } catch (const S3Error& e) {
      return e;
    }
    std::lock_guard<std::mutex> guard(lock);
    // A request that returned normally can still have ended early. Turning that into an error
    // sends it through run()'s restart path, which resumes at `pushed`.
    if (expected >= 0 && pushed < expected) {
      return S3Error(S3Error::Kind::Reset, "object body shorter than listed").setKey(key);
    }
    return std::nullopt;
  }

  void run() {
    // Six restarts mean at most seven attempts: `restarts` runs from 6 down to 0, and a failure at
    // 0 is final.
    for (int restarts = kDownloadRestarts;; --restarts) {
      std::optional<S3Error> error = attempt();
      // Tested first: cancelling may also end the attempt with an error, which must be neither
      // retried nor reported.
      if (isCancelled()) return finish(std::nullopt);
      // Looked at before `error`, because a refused chunk may surface as an ordinary error, which
      // would be retried for nothing.
      if (wrongSize) {
        return finish(S3Error(S3Error::Kind::Protocol, "object size differs from the listing")
                          .setKey(key)
                          .toException(kDownloadFailure)
                          .setStrPath(key));
      }
      if (!error) return finish(std::nullopt);
      // A changed object (412) is never spliced onto the bytes of the old one.
      if (error->httpStatus() == 412 || restarts == 0) {
        return finish(error->toException(kDownloadFailure).setStrPath(key));
      }
      int64_t delivered = 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        delivered = pushed;
      }
      Logr::logFormat(kLogDebug, nullptr, "retrying %s, retries=%d, ignoring %lld bytes", key.c_str(), restarts - 1,
                      static_cast<long long>(delivered));
    }
  }
};

// ---- Making ----

StackAWSStream::StackAWSStream(std::shared_ptr<S3Client> client, std::shared_ptr<StackContainerFile> file,
                               bool reading)
    : StackFileStream(file), client_(std::move(client)), key_(file->containerPath()), reading_(reading) {}

// Blocks the caller until a permit is free. The thread gives the permit back only after run()
// returns, so a download paused by a slow reader still occupies one.
std::shared_ptr<StackAWSStream> StackAWSStream::forReading(std::shared_ptr<S3Client> client,
                                                           std::shared_ptr<StackContainerFile> file) {
  auto stream = std::make_shared<StackAWSStream>(client, file, true);
  auto download = std::make_shared<Download>();
  download->client = std::move(client);
  download->key = stream->key_;
  download->expected = file->size();
  stream->download_ = download;
  downloadPermits().acquire();
  try {
    std::thread([download] {
      download->run();
      downloadPermits().release();
    }).detach();
  } catch (...) {
    // No thread exists to give the permit back; without this, each failed start would lower the
    // process's limit by one.
    downloadPermits().release();
    throw;
  }
  return stream;
}

std::shared_ptr<StackAWSStream> StackAWSStream::forWriting(std::shared_ptr<S3Client> client,
                                                           std::shared_ptr<StackContainerFile> file) {
  return std::make_shared<StackAWSStream>(std::move(client), std::move(file), false);
}

StackAWSStream::~StackAWSStream() {
  if (!download_) return;
  std::lock_guard<std::mutex> guard(download_->lock);
  download_->cancelled = true;
  download_->buffers.clear();
  download_->unread = 0;
  download_->changed.notify_all();
}

int64_t StackAWSStream::progress() const {
  if (!download_) return pushed_;
  std::lock_guard<std::mutex> guard(download_->lock);
  return download_->pushed;
}

// ---- Reading ----

StackFileChunk StackAWSStream::read() {
  if (!download_) return nullptr;
  Download& d = *download_;
  std::unique_lock<std::mutex> guard(d.lock);
  // Blocks until there is a chunk or the download has ended. Queued chunks go out first, so the
  // reader gets the bytes received before a failure shows.
  d.changed.wait(guard, [&] { return !d.buffers.empty() || d.finished; });
  if (!d.buffers.empty()) {
    StackFileChunk chunk = d.buffers.front();
    d.buffers.pop_front();
    d.unread -= chunk->size();
    d.popped += int64_t(chunk->size());
    d.changed.notify_all();
    return chunk;
  }
  std::optional<KLException> failure = d.failure;
  guard.unlock();
  if (failure) setException(*failure);
  return nullptr;
}

// ---- Writing ----

void StackAWSStream::write(StackFileChunk data) {
  // After a failure the closing null chunk is ignored as well, so nothing is uploaded.
  if (reading_ || exception()) return;
  if (!data) {
    upload();
    return;
  }
  if (data->empty()) return;
  pushed_ += int64_t(data->size());
  written_.push_back(std::move(data));
}

void StackAWSStream::upload() {
  S3BodyPieces pieces;
  // The pieces are made from pointers into the chunks, so `written_` is cleared only after
  // putObject() has returned.
  for (const auto& chunk : written_) pieces.emplace_back(chunk->data(), chunk->size());
  try {
    client_->putObject(key_, pieces);
    file()->setSize(pushed_);
  } catch (const S3Error& e) {
    setException(e.toException(kUploadFailure).setStrPath(key_));
  } catch (const KLException& e) {
    setException(e);
  }
  written_.clear();
}

}  // namespace kavrell
