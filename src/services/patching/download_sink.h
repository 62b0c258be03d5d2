#pragma once
// Where the bodies of the downloads go. The transfer thread feeds each piece to the attempt's
// SHA-256 computation (while the piece is still in its cache) and copies it into a write buffer;
// one writer thread creates the attempt's stage file, writes the buffers to it in order, checks
// the digest at the end and hands the verified stage file to the committer. The file work of one
// download thereby overlaps the transfers of the next ones.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "lib/failure.h"
#include "lib/result.h"
#include "services/patching/batch_committer.h"
#include "services/patching/chunk_index.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/release_manifest.h"

namespace dv::patching {

// The texts of a download that went wrong, for the whole-file and the chunked path alike.
inline constexpr std::string_view kDownloadTooLargeText = "The download exceeds the supported size.";
inline constexpr std::string_view kWrongSizePrefix =
    "The downloaded file has the wrong size. Retry the update: ";
inline constexpr std::string_view kDownloadVerificationPrefix =
    "The downloaded file failed verification. Retry the update: ";

class DownloadSink {
 public:
  // Writes go to the stage file in blocks of this size, aligned: the system never has to fill
  // part of a block, and one write covers eight pieces of the body.
  static constexpr std::size_t kWriteBlock = 128 * 1024;

  struct Done {
    std::size_t tag = 0;
    Outcome<std::filesystem::path> result;  // the installed file, or why the attempt failed
  };

  class Attempt;

  // wake runs on the sink's threads whenever a result is ready for take_done. The names are found
  // through paths, which must outlive the sink.
  DownloadSink(const GamePaths& paths, std::function<void()> wake);
  // Abandons whatever is still underway (stage files deleted).
  ~DownloadSink();
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // A new attempt for a file. Its body goes into the entry's partial download (named for the
  // file and its checksum), which stays when the attempt or the run ends early, so that the next
  // one goes on from there. When such a partial download is there already, the attempt continues
  // it: its bytes are read into the digest now and resumed_bytes() tells how many there are (the
  // body is then the rest). Otherwise, before its first bytes are written, the writer resolves
  // the entry's path and creates the partial download (a stage file of its own when that name is
  // taken by something else); a failure there fails the attempt like a write error.
  // With the entry's chunk index (the chunked path), a partial download counts only up to the end
  // of its last chunk in a row that matches the index's digest; what follows is cut off.
  [[nodiscard]] Result<std::shared_ptr<Attempt>> begin(std::size_t tag, const GameFile& entry,
                                                       const ChunkIndex* chunks = nullptr);

  // The bytes of the entry the attempt continues from a partial download (0 for a whole one).
  [[nodiscard]] static std::uint64_t resumed_bytes(const Attempt& attempt);

  // The attempt's partial download cannot be continued (its content is wrong, or the server
  // would not send the rest): it is deleted when the attempt goes, and the next one starts whole.
  static void discard_partial(Attempt& attempt);

  // Takes a piece of the attempt's body (transfer thread). False when the attempt has failed
  // already (its stage file could not be made or written); the message is then failure_of's.
  [[nodiscard]] bool append(const std::shared_ptr<Attempt>& attempt, std::string_view piece);

  // The body is complete: the digest is checked and the file committed in the background; the
  // outcome comes back through take_done, with the installed file's path.
  void finish(const std::shared_ptr<Attempt>& attempt);

  // Drops an attempt that failed on the transfer side. What it received still goes into its
  // partial download (for the next attempt to continue), unless that proved wrong; a stage file of
  // its own is deleted.
  void abandon(const std::shared_ptr<Attempt>& attempt);

  // The file error that ended an attempt early, when there was one.
  [[nodiscard]] static std::optional<Failure> failure_of(const Attempt& attempt);

  // Results since the last call, in the order they were reached.
  [[nodiscard]] std::vector<Done> take_done();

  // Attempts finished on the transfer side whose result has not been taken yet.
  [[nodiscard]] std::size_t outstanding() const;

  // Drops everything not yet installed (stage files deleted) and waits for the commits underway;
  // their results are discarded.
  void abandon_all();

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
  };
  struct Block {
    std::shared_ptr<Attempt> attempt;
    Buffer buffer;
    std::size_t size = 0;
    bool last = false;     // the attempt's body ends with this block
    bool closing = false;  // the attempt was abandoned: nothing of it is written after this
  };

  // A buffer of `capacity` bytes once the buffers in use leave room for it in the budget.
  Buffer take_buffer(std::size_t capacity);
  void give_back(Buffer buffer);
  void queue_block(Block block);
  void write_block(Block& block);
  void post(std::size_t tag, Outcome<std::filesystem::path> result);
  void run_writer();

  const GamePaths& paths_;
  std::function<void()> wake_;

  mutable std::mutex results_mutex_;
  std::vector<Done> done_;
  std::size_t outstanding_ = 0;

  std::mutex buffers_mutex_;
  std::condition_variable buffer_free_;
  std::size_t buffered_bytes_ = 0;  // capacity of the buffers in use

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::condition_variable writer_idle_;
  std::deque<Block> queue_;
  bool writing_ = false;
  bool stopping_ = false;

  // The entries with an attempt alive: the next attempt of an entry begins once the last one is
  // gone, so that it finds the partial download complete and closed.
  std::mutex live_mutex_;
  std::condition_variable live_changed_;
  std::vector<const GameFile*> live_;

  BatchCommitter commits_;
  std::jthread writer_;  // last: stopped and joined first
};

}  // namespace dv::patching
