// A small MCAP file writer: header, schemas, channels, messages grouped into uncompressed chunks with
// their message indexes, attachments, and at finish the summary (schemas, channels, statistics, chunk
// and attachment indexes, summary offsets), data and summary CRCs and the footer. Knows no cameras.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "recording/chunk_buffer.h"

namespace orx::recording {

// Where the bytes go. Errors are texts; a sink that failed once keeps failing.
class McapSink {
 public:
  virtual ~McapSink() = default;
  virtual std::optional<std::string> write(const uint8_t* data, std::size_t size) = 0;
  // Pushes buffered bytes out and makes them durable enough for a rename to publish them.
  virtual std::optional<std::string> flush() = 0;
  // Flushes and releases what the sink holds open; later writes fail.
  virtual std::optional<std::string> close() { return flush(); }
  // Cuts what was written back to its first `size` bytes and clears a failure, so that writing can go
  // on from there (after a full disk: the cut frees the room the end of the file needs).
  virtual std::optional<std::string> truncate(uint64_t size) {
    (void)size;
    return std::string("this sink cannot be cut back");
  }
};

// Bytes kept in memory, for tests and for callers that post-process a whole file.
class MemorySink final : public McapSink {
 public:
  std::optional<std::string> write(const uint8_t* data, std::size_t size) override;
  std::optional<std::string> flush() override { return std::nullopt; }
  std::optional<std::string> truncate(uint64_t size) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// An open file descriptor (owned, closed by the sink) behind a write buffer; writes larger than the
// buffer bypass it. A failed write keeps the buffered bytes that did not reach the file, so a cut back
// to an earlier size never leaves a gap. Once `sync_step` bytes have reached the file since the last
// sync, a thread of the sink makes them durable (fdatasync) while writing goes on: a long recording
// becomes durable as it grows, and its close waits only for the last few megabytes. A failed sync
// fails the next write like a failed write. 0 syncs only at close.
class FileSink final : public McapSink {
 public:
  static constexpr uint64_t kDefaultSyncStep = 16u << 20;
  explicit FileSink(int fd, std::size_t buffer_size = 8 * 1024, uint64_t sync_step = kDefaultSyncStep);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  std::optional<std::string> write(const uint8_t* data, std::size_t size) override;
  std::optional<std::string> flush() override;
  std::optional<std::string> close() override;
  std::optional<std::string> truncate(uint64_t size) override;

 private:
  class Syncer;
  std::optional<std::string> write_all(const uint8_t* data, std::size_t size);
  int fd_;
  int64_t start_ = 0;     // the file offset the sink began at
  uint64_t in_file_ = 0;  // bytes that reached the file
  std::vector<uint8_t> buffer_;
  std::size_t capacity_;
  uint64_t sync_step_;
  uint64_t sync_requested_at_ = 0;  // in_file_ when a sync was last asked for
  std::unique_ptr<Syncer> syncer_;  // started by the first sync asked for
  std::optional<std::string> failed_;
};

struct McapWriterOptions {
  std::string profile;
  std::string library = "dravolune-mcap 1.0";
  bool chunked = true;
  uint64_t chunk_size = 786432;  // a chunk is closed once its records reach this many bytes
};

// The outcome of a write: done, or the text of the first failure. Like the reference writer's status
// it cannot be dropped unread (base::Result is [[nodiscard]]): a failure nobody looks at is a
// recording that silently ends short.
using McapStatus = base::Status<std::string>;
template <class T>
using McapResult = base::Result<T, std::string>;

// How a finished (or abandoned) file ends, after a write failure cut it back where needed.
enum class McapEnding {
  Open,            // not finished yet
  Complete,        // data end, summary, footer
  WithoutSummary,  // data end and a footer that points to no summary (no room for one)
  AfterLastChunk,  // the last complete chunk (or record outside chunks); no data end, no footer
  Torn,            // the sink could not be cut back: the file ends inside a record
};

class McapWriter {
 public:
  // Writes the magic and the header at once; the error text when the sink refuses them.
  static McapResult<std::unique_ptr<McapWriter>> open(std::unique_ptr<McapSink> sink, McapWriterOptions options);
  // A writer dropped without finish() finishes itself (errors are then lost).
  ~McapWriter();

  // Ids start at 1 and follow registration order; an equal schema (name, encoding, data) is reused.
  McapResult<uint16_t> add_schema(std::string_view name, std::string_view encoding, const std::vector<uint8_t>& data);
  McapResult<uint16_t> add_channel(uint16_t schema_id, std::string_view topic, std::string_view message_encoding,
                                   const std::map<std::string, std::string>& metadata = {});
  McapStatus write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                           const uint8_t* data, std::size_t size);
  // The same for a message of `size` bytes that `fill` writes in place, straight into the open
  // chunk: large messages are encoded once, where they are stored.
  McapStatus write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                           std::size_t size, const std::function<void(uint8_t*)>& fill);
  // A message whose size is only known once written: `fill` gets room for `max_size` bytes and
  // returns how many it wrote, or nothing to write no message at all (the writer stays usable; the
  // reason is the caller's, this returns a generic text).
  McapStatus write_message_upto(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                                std::size_t max_size, const std::function<std::optional<std::size_t>(uint8_t*)>& fill);
  McapStatus write_attachment(uint64_t log_time, uint64_t create_time, std::string_view name,
                              std::string_view media_type, const uint8_t* data, std::size_t size);
  // Closes the open chunk, writes data end, summary and footer, flushes the sink. Once only. When a
  // write fails on the way the file is cut back to the most that is whole: without the summary, or
  // after the last complete chunk (see ending()); the first failure is answered.
  McapStatus finish();
  bool finished() const { return finished_; }
  McapEnding ending() const { return ending_; }

  // A write failed: every later write answers that failure until the file is cut back.
  bool broken() const { return broken_.has_value(); }
  // Cuts the file back to the end of its last complete chunk (or record outside chunks), which frees
  // the room a failed write took, and forgets the open chunk and everything after that point;
  // writing may go on from there. Fails only when the sink cannot be cut.
  McapStatus rewind_to_last_complete_chunk();
  // Messages of a channel in the complete chunks (every message written when not chunked).
  uint64_t kept_message_count(uint16_t channel_id) const;

  // The sink, e.g. to read a MemorySink after finish or to close a FileSink.
  McapSink& sink() { return *sink_; }
  uint64_t bytes_written() const { return position_; }

 private:
  McapWriter(std::unique_ptr<McapSink> sink, McapWriterOptions options);
  McapStatus emit(const uint8_t* data, std::size_t size);
  McapStatus emit(const std::vector<uint8_t>& bytes) { return emit(bytes.data(), bytes.size()); }
  // Bytes whose CRC-32 is already known: the data section's CRC is extended without a second pass.
  McapStatus emit_with_crc(const uint8_t* data, std::size_t size, uint32_t crc);
  // A record outside chunks: into the open chunk when chunking, else straight to the data section.
  McapStatus put_record(const std::vector<uint8_t>& record);
  McapStatus flush_chunk();
  // Summary, summary offsets and footer, after the data end.
  McapStatus write_summary_and_footer();
  // A footer that points to no summary, and the closing magic.
  McapStatus write_bare_footer();
  // The bytes emitted so far form whole records: a later rewind returns here.
  void keep();
  // A schema's or channel's record: where it stands, so that one lost with a cut-off chunk is
  // written again before a message needs it.
  enum class Placed : uint8_t { Lost, OpenChunk, Kept };
  McapStatus place_channel(uint16_t channel_id);

  struct Schema {
    uint16_t id;
    std::string name, encoding;
    std::vector<uint8_t> data;
  };
  struct Channel {
    uint16_t id, schema_id;
    std::string topic, message_encoding;
    std::map<std::string, std::string> metadata;
  };
  struct ChunkIndex {
    uint64_t start_time, end_time, offset, length;
    std::map<uint16_t, uint64_t> message_index_offsets;
    uint64_t message_index_length, records_size;
  };
  struct AttachmentIndex {
    uint64_t offset, length, log_time, create_time, data_size;
    std::string name, media_type;
  };

  // One encoder per summary record.
  static std::vector<uint8_t> schema_record(const Schema& schema);
  static std::vector<uint8_t> channel_record(const Channel& channel);
  static std::vector<uint8_t> chunk_index_record(const ChunkIndex& index);
  static std::vector<uint8_t> attachment_index_record(const AttachmentIndex& index);
  std::vector<uint8_t> statistics_record() const;

  std::unique_ptr<McapSink> sink_;
  McapWriterOptions options_;
  uint64_t position_ = 0;
  uint32_t data_crc_ = 0;
  bool finished_ = false;
  McapEnding ending_ = McapEnding::Open;
  std::optional<std::string> broken_;
  uint64_t kept_position_ = 0;
  uint32_t kept_crc_ = 0;

  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<AttachmentIndex> attachment_indexes_;

  // The open chunk.
  ChunkBuffer chunk_;
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunk_message_index_;
  uint64_t chunk_start_ = 0, chunk_end_ = 0;
  bool chunk_has_messages_ = false;

  std::vector<Placed> schema_placed_, channel_placed_;

  // Statistics, of everything written and of the kept part.
  struct Statistics {
    uint64_t message_count = 0;
    uint64_t message_start = 0, message_end = 0;
    std::map<uint16_t, uint64_t> channel_message_counts;
  };
  Statistics stats_, kept_stats_;
};

}  // namespace orx::recording