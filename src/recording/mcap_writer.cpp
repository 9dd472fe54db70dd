// The MCAP container: little-endian records with an opcode and a 64-bit length, messages grouped
// into chunks with one message index per channel behind each chunk, and a summary section that lets
// a reader seek without scanning. CRC-32 (zlib's) guards the chunks, attachments, data and summary.
#include "recording/mcap_writer.h"

#include <isa-l/crc.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace orx::recording {
namespace {

constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

// Record kinds written by this file. The summary offsets name a group of summary records by the
// same byte.
enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// zlib's CRC-32 (reflected, chainable from 0), with carry-less multiplication where the CPU has it:
// every byte of a recording passes through here once.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, std::size_t size) {
  // A zero-length update returns the running value without calling the library. Updates chain:
  // crc32_update(crc32_update(0, a), b) is the CRC of a followed by b, which emit() relies on.
  return size ? crc32_gzip_refl(crc, data, size) : crc;
}

// Builds one record: opcode, then a length word patched when the record is done.
class Record {
 public:
  // Byte 0 holds the opcode and bytes 1 to 8 the length word, left zero by resize(9) until done()
  // patches it. Every field lands at offset 9 or later, and the reserve adds those 9 bytes to the
  // caller's estimate.
  explicit Record(uint8_t opcode, std::size_t reserve = 64) {
    bytes_.reserve(reserve + 9);
    bytes_.push_back(opcode);
    bytes_.resize(9);
  }
  Record& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Record& u16(uint16_t v) { return le(v, 2); }
  Record& u32(uint32_t v) { return le(v, 4); }
  Record& u64(uint64_t v) { return le(v, 8); }
  // A string is a 4-byte little-endian length and then its bytes, with no terminator: "abc"
  // becomes 03 00 00 00 'a' 'b' 'c'.
  Record& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    return raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  Record& raw(const uint8_t* data, std::size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
    return *this;
  }
  std::size_t size() const { return bytes_.size(); }
  // The content so far, from the first byte after the length word.
  const uint8_t* content() const { return bytes_.data() + 9; }
  std::size_t content_size() const { return bytes_.size() - 9; }
  // The length counts the content only, never the 9-byte prefix: a record holding one u64 gets
  // length 8. Bytes appended after done() are not counted, so flush_chunk and the footer patch the
  // word again themselves.
  std::vector<uint8_t>& done() {
    const uint64_t length = bytes_.size() - 9;
    for (int i = 0; i < 8; ++i) bytes_[1 + i] = static_cast<uint8_t>(length >> (8 * i));
    return bytes_;
  }

 private:
  Record& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// A map or array whose byte length precedes it: reserve the word, fill, patch.
template <class Fill>
void length_prefixed(Record& r, std::vector<uint8_t>& scratch, Fill fill) {
  // Clearing first lets one scratch vector serve several calls, as in flush_chunk's loop over
  // channels. The length is only known once fill has run, so it goes in after filling and before
  // the bytes are copied.
  scratch.clear();
  fill(scratch);
  r.u32(static_cast<uint32_t>(scratch.size()));
  r.raw(scratch.data(), scratch.size());
}

void put_le(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_str(std::vector<uint8_t>& out, std::string_view s) {
  put_le(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

// ---- sinks -------------------------------------------------------------------------------------

std::optional<std::string> MemorySink::write(const uint8_t* data, std::size_t size) {
  bytes_.insert(bytes_.end(), data, data + size);
  return std::nullopt;
}

std::optional<std::string> MemorySink::truncate(uint64_t size) {
  // Cutting to exactly the current size is allowed and changes nothing.
  if (size > bytes_.size()) return std::string("cannot cut a file back to more than it holds");
  bytes_.resize(static_cast<std::size_t>(size));
  return std::nullopt;
}

// Runs fdatasync on the sink's descriptor whenever asked, one at a time, until stopped. The first
// failure is kept for the writing thread to report.
class FileSink::Syncer {
 public:
  explicit Syncer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Syncer() { stop(); }

  // Requests made before the thread wakes collapse into one sync, since requested_ is a flag and
  // not a count.
  void request() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requested_ = true;
    }
    wake_.notify_one();
  }
  // Waits for a sync under way (a request not yet started is dropped: the close syncs anyway).
  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<std::string> failure() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failure_;
  }
  // After the file was cut back: a failed sync is answered like a failed write, and cleared with it.
  void clear_failure() {
    std::lock_guard<std::mutex> hold(mutex_);
    failure_.reset();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "orx-mcap-sync");
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      // Both flags are read under the lock, and stopping_ wins: a request still pending when
      // stop() is called is dropped.
      wake_.wait(hold, [&] { return stopping_ || requested_; });
      if (stopping_) return;
      requested_ = false;
      // The lock is released during fdatasync so request(), failure() and stop() never wait on the
      // disk. errno is saved right after the call.
      hold.unlock();
      const int result = ::fdatasync(fd_);
      const int error = errno;
      hold.lock();
      // A descriptor that cannot be synced (a pipe) is synced by nobody; that is not a failure.
      if (result != 0 && error != EINVAL && error != EINTR && !failure_) failure_ = errno_text(error);
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false, stopping_ = false;
  std::optional<std::string> failure_;
  std::thread thread_;  // last: starts once the rest is set up
};

FileSink::FileSink(int fd, std::size_t buffer_size, uint64_t sync_step)
    : fd_(fd), capacity_(buffer_size), sync_step_(sync_step) {
  buffer_.reserve(capacity_);
  // Cut-backs are measured from the offset the descriptor stood at. A file already holding 4096
  // bytes gives start_ 4096, and truncate(100) then cuts the file to 4196 bytes. Where lseek fails
  // it returns -1, and start_ becomes 0.
  const off_t at = fd_ >= 0 ? ::lseek(fd_, 0, SEEK_CUR) : -1;
  start_ = at > 0 ? static_cast<int64_t>(at) : 0;
}

FileSink::~FileSink() {
  if (fd_ >= 0) (void)close();
}

// A sync failure is reported before anything is written. The loop retries partial writes and
// EINTR, and in_file_ counts every byte that got through, even when a later call fails.
std::optional<std::string> FileSink::write_all(const uint8_t* data, std::size_t size) {
  if (syncer_) {
    if (auto e = syncer_->failure()) return failed_ = e;
  }
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_ = errno_text(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    in_file_ += static_cast<uint64_t>(n);
  }
  // With the default step of 16 MiB, a sync is asked for each time another 16 MiB have reached the
  // file since the last request. The thread is only created by the first such request.
  if (sync_step_ && in_file_ - sync_requested_at_ >= sync_step_) {
    sync_requested_at_ = in_file_;
    try {
      if (!syncer_) syncer_ = std::make_unique<Syncer>(fd_);
      syncer_->request();
    } catch (const std::system_error&) {
      sync_step_ = 0;  // no thread to be had: the file is made durable at close only
    }
  }
  return std::nullopt;
}

std::optional<std::string> FileSink::write(const uint8_t* data, std::size_t size) {
  if (failed_) return failed_;
  if (fd_ < 0) return failed_ = "file is closed";
  // Example with capacity 8192 and 8000 bytes buffered: adding 100 just buffers. Adding 500
  // flushes, then buffers the 500. Adding 10000 flushes, then writes the 10000 directly.
  if (buffer_.size() + size <= capacity_) {
    buffer_.insert(buffer_.end(), data, data + size);
    return std::nullopt;
  }
  if (auto e = flush()) return e;
  if (size >= capacity_) return write_all(data, size);
  buffer_.insert(buffer_.end(), data, data + size);
  return std::nullopt;
}

std::optional<std::string> FileSink::flush() {
  if (failed_) return failed_;
  if (buffer_.empty()) return std::nullopt;
  const uint64_t before = in_file_;
  // in_file_ - before is how much write_all got out, even on failure. Erasing exactly that many
  // bytes keeps the unwritten tail at the front of the buffer for a later flush or truncate.
  auto e = write_all(buffer_.data(), buffer_.size());
  // What did not reach the file stays buffered: it is still part of what was written.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(in_file_ - before));
  return e;
}

std::optional<std::string> FileSink::truncate(uint64_t size) {
  if (fd_ < 0) return std::string("file is closed");
  if (size > in_file_ + buffer_.size()) return std::string("cannot cut a file back to more than it holds");
  // A cut inside the buffered part only drops buffered bytes. With 1000 bytes in the file and 300
  // buffered, truncate(1100) keeps 100 buffered and leaves the file alone.
  if (size >= in_file_) {
    buffer_.resize(static_cast<std::size_t>(size - in_file_));
  } else {
    // A cut into the file shortens it at start_ + size and moves the descriptor there, so the next
    // write continues at the cut. All buffered bytes lie past the cut and are dropped.
    const auto at = static_cast<off_t>(start_ + static_cast<int64_t>(size));
    if (::ftruncate(fd_, at) != 0) return errno_text(errno);
    if (::lseek(fd_, at, SEEK_SET) < 0) return errno_text(errno);
    in_file_ = size;
    buffer_.clear();
  }
  // Clearing the failure is what lets writing go on after a cut. The sync mark is pulled back so
  // the next sync step is counted from the new end.
  failed_.reset();
  sync_requested_at_ = std::min(sync_requested_at_, in_file_);
  if (syncer_) syncer_->clear_failure();
  return std::nullopt;
}

std::optional<std::string> FileSink::close() {
  // A second close answers the first close's failure, or nothing.
  if (fd_ < 0) return failed_;
  auto e = flush();
  if (syncer_) {
    // The syncer is joined before the final fsync and close, so no fdatasync runs on a closed
    // descriptor. fd_ becomes -1 even after an error, so the destructor never closes it twice.
    syncer_->stop();
    if (auto failure = syncer_->failure(); failure && !e) e = failed_ = failure;
    syncer_.reset();
  }
  if (!e && ::fsync(fd_) != 0 && errno != EINVAL) e = failed_ = errno_text(errno);
  if (::close(fd_) != 0 && !e) e = failed_ = errno_text(errno);
  fd_ = -1;
  return e;
}

// ---- writer ------------------------------------------------------------------------------------

McapWriter::McapWriter(std::unique_ptr<McapSink> sink, McapWriterOptions options)
    : sink_(std::move(sink)), options_(std::move(options)) {}

McapWriter::~McapWriter() {
  if (!finished_) (void)finish();
}

McapResult<std::unique_ptr<McapWriter>> McapWriter::open(std::unique_ptr<McapSink> sink, McapWriterOptions options) {
  std::unique_ptr<McapWriter> w(new McapWriter(std::move(sink), std::move(options)));
  // The extra 64 KiB leaves room for the record that carries a chunk past chunk_size.
  if (w->options_.chunked) w->chunk_.reserve(w->options_.chunk_size + 64 * 1024);
  if (auto e = w->emit(kMagic, sizeof kMagic); !e) {
    // Marking the writer finished keeps the destructor from finishing a file with no header.
    w->finished_ = true;  // nothing sensible can follow
    return base::fail(e.error());
  }
  Record header(kHeader);
  header.str(w->options_.profile).str(w->options_.library);
  if (auto e = w->emit(header.done()); !e) {
    w->finished_ = true;
    return base::fail(e.error());
  }
  // The end of the header is the first point a rewind may return to, so a cut never removes the
  // magic or the header.
  w->keep();
  return w;
}

McapStatus McapWriter::emit(const uint8_t* data, std::size_t size) {
  // Once broken_ is set nothing more is written. position_ and the data CRC advance only for bytes
  // the sink accepted, so they describe what the file holds.
  if (broken_) return base::fail(*broken_);
  if (auto e = sink_->write(data, size)) return base::fail(*(broken_ = e));
  data_crc_ = crc32_update(data_crc_, data, size);
  position_ += size;
  return base::Done{};
}

McapStatus McapWriter::emit_with_crc(const uint8_t* data, std::size_t size, uint32_t crc) {
  if (broken_) return base::fail(*broken_);
  if (auto e = sink_->write(data, size)) return base::fail(*(broken_ = e));
  // crc32_combine extends the running CRC by the CRC of `size` bytes computed elsewhere. It gives
  // the value crc32_update would, without reading those bytes again.
  data_crc_ = static_cast<uint32_t>(::crc32_combine(data_crc_, crc, static_cast<z_off_t>(size)));
  position_ += size;
  return base::Done{};
}

McapStatus McapWriter::put_record(const std::vector<uint8_t>& record) {
  // Without chunks every emitted record is whole, so each one moves the rewind point. With chunks
  // the record waits in the open chunk until flush_chunk moves the point.
  if (!options_.chunked) {
    if (auto e = emit(record); !e) return e;
    keep();
    return base::Done{};
  }
  chunk_.append(record.data(), record.size());
  return base::Done{};
}

// keep() snapshots position, data CRC and statistics, the three values
// rewind_to_last_complete_chunk restores.
void McapWriter::keep() {
  kept_position_ = position_;
  kept_crc_ = data_crc_;
  kept_stats_ = stats_;
  // Called only with no open chunk: whatever was placed in one is now in the file.
  for (auto* placed : {&schema_placed_, &channel_placed_})
    for (Placed& p : *placed)
      if (p == Placed::OpenChunk) p = Placed::Kept;
}

McapStatus McapWriter::place_channel(uint16_t channel_id) {
  // Ids are 1-based, so index id - 1. Example: channel 3's record was in a chunk a rewind dropped,
  // so it is Lost. Its next message first writes its schema (if also Lost), then its channel
  // record, ahead of the message.
  if (channel_placed_[channel_id - 1] != Placed::Lost) return base::Done{};
  const Channel& channel = channels_[channel_id - 1];
  const Placed placed = options_.chunked ? Placed::OpenChunk : Placed::Kept;
  if (channel.schema_id != 0 && schema_placed_[channel.schema_id - 1] == Placed::Lost) {
    if (auto e = put_record(schema_record(schemas_[channel.schema_id - 1])); !e) return e;
    schema_placed_[channel.schema_id - 1] = placed;
  }
  if (auto e = put_record(channel_record(channel)); !e) return e;
  channel_placed_[channel_id - 1] = placed;
  return base::Done{};
}

McapStatus McapWriter::rewind_to_last_complete_chunk() {
  // When the sink cannot be cut, nothing is reset and broken_ stays set, so later writes keep
  // failing.
  if (auto e = sink_->truncate(kept_position_)) return base::fail(*e);
  position_ = kept_position_;
  data_crc_ = kept_crc_;
  stats_ = kept_stats_;
  chunk_.clear();
  chunk_message_index_.clear();
  chunk_has_messages_ = false;
  for (auto* placed : {&schema_placed_, &channel_placed_})
    for (Placed& p : *placed)
      if (p == Placed::OpenChunk) p = Placed::Lost;
  broken_.reset();
  return base::Done{};
}

// Counts come from the kept snapshot, so messages in the open chunk are left out. An unknown
// channel counts 0.
uint64_t McapWriter::kept_message_count(uint16_t channel_id) const {
  const auto it = kept_stats_.channel_message_counts.find(channel_id);
  return it == kept_stats_.channel_message_counts.end() ? 0 : it->second;
}

McapResult<uint16_t> McapWriter::add_schema(std::string_view name, std::string_view encoding,
                                            const std::vector<uint8_t>& data) {
  if (finished_) return base::fail("writer is finished");
  // A linear scan compares name, encoding and every data byte. On a match the existing id is
  // returned and nothing is written.
  for (const Schema& s : schemas_)
    if (s.name == name && s.encoding == encoding && s.data == data) return s.id;
  // The limit keeps every id between 1 and 0xFFFF; id 0 in a channel means "no schema".
  if (schemas_.size() >= 0xFFFE) return base::fail("too many schemas");
  Schema s{static_cast<uint16_t>(schemas_.size() + 1), std::string(name), std::string(encoding), data};
  Record r(kSchema, data.size() + name.size() + 32);
  r.u16(s.id).str(s.name).str(s.encoding).u32(static_cast<uint32_t>(data.size())).raw(data.data(), data.size());
  // The tables grow only after the record was accepted, so a failed put leaves no id behind.
  if (auto e = put_record(r.done()); !e) return base::fail(e.error());
  schemas_.push_back(std::move(s));
  schema_placed_.push_back(options_.chunked ? Placed::OpenChunk : Placed::Kept);
  return schemas_.back().id;
}

McapResult<uint16_t> McapWriter::add_channel(uint16_t schema_id, std::string_view topic,
                                             std::string_view message_encoding,
                                             const std::map<std::string, std::string>& metadata) {
  if (finished_) return base::fail("writer is finished");
  // schema_id 0 is accepted as a channel without a schema; any other id must already be
  // registered.
  if (schema_id != 0 && schema_id > schemas_.size()) return "unknown schema id " + std::to_string(schema_id);
  if (channels_.size() >= 0xFFFF) return base::fail("too many channels");
  Channel c{static_cast<uint16_t>(channels_.size() + 1), schema_id, std::string(topic), std::string(message_encoding),
            metadata};
  Record r(kChannel);
  std::vector<uint8_t> scratch;
  r.u16(c.id).u16(c.schema_id).str(c.topic).str(c.message_encoding);
  length_prefixed(r, scratch, [&](std::vector<uint8_t>& out) {
    // std::map yields the metadata in key order, so equal maps encode to equal bytes.
    for (const auto& [k, v] : c.metadata) put_str(out, k), put_str(out, v);
  });
  if (auto e = put_record(r.done()); !e) return base::fail(e.error());
  channels_.push_back(std::move(c));
  channel_placed_.push_back(options_.chunked ? Placed::OpenChunk : Placed::Kept);
  return channels_.back().id;
}

McapStatus McapWriter::write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                                     const uint8_t* data, std::size_t size) {
  return write_message(channel_id, sequence, log_time, publish_time, size, [&](uint8_t* out) {
    // A size of 0 skips the memcpy.
    if (size) std::memcpy(out, data, size);
  });
}

McapStatus McapWriter::write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                                     std::size_t size, const std::function<void(uint8_t*)>& fill) {
  return write_message_upto(channel_id, sequence, log_time, publish_time, size,
                            [&](uint8_t* out) -> std::optional<std::size_t> {
                              fill(out);
                              return size;
                            });
}

McapStatus McapWriter::write_message_upto(uint16_t channel_id, uint32_t sequence, uint64_t log_time,
                                          uint64_t publish_time, std::size_t max_size,
                                          const std::function<std::optional<std::size_t>(uint8_t*)>& fill) {
  if (finished_) return base::fail("writer is finished");
  if (broken_) return base::fail(*broken_);
  if (channel_id == 0 || channel_id > channels_.size()) return "unknown channel id " + std::to_string(channel_id);
  if (auto e = place_channel(channel_id); !e) return e;

  // Header of the message record, completed once the payload's size is known; the payload is written
  // where it is stored, without an intermediate copy.
  constexpr std::size_t kHead = 1 + 8 + 2 + 4 + 8 + 8;
  // The head is 31 bytes: opcode 1, length 8, channel 2, sequence 4, log time 8, publish time 8.
  // The length counts the 22 bytes after the length word plus the payload, so a 100-byte payload
  // gives length 122 and a 131-byte record.
  auto put_head = [&](uint8_t* head, std::size_t size) {
    std::size_t n = 0;
    auto le = [&](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) head[n++] = static_cast<uint8_t>(v >> (8 * i));
    };
    const uint64_t length = 2 + 4 + 8 + 8 + static_cast<uint64_t>(size);
    le(kMessage, 1), le(length, 8), le(channel_id, 2), le(sequence, 4), le(log_time, 8), le(publish_time, 8);
  };

  if (options_.chunked) {
    const uint64_t offset = chunk_.size();
    // Room for the header and the largest payload is made at once. fill writes straight behind the
    // header's place, and ChunkBuffer does not zero that room.
    chunk_.resize(offset + kHead + max_size);
    std::optional<std::size_t> size;
    try {
      size = fill(chunk_.data() + offset + kHead);
    } catch (...) {
      // A throwing fill leaves the chunk as it was before the call, and the exception reaches the
      // caller.
      chunk_.resize(offset);
      throw;
    }
    if (!size || *size > max_size) {
      chunk_.resize(offset);
      return base::fail(size ? "message is larger than its room" : "message was not written");
    }
    // The room shrinks to what fill wrote, and the header goes in front once the size is known.
    // Example: max_size 4096 and fill returns 1000: 4127 bytes are reserved and 1031 kept.
    chunk_.resize(offset + kHead + *size);
    put_head(chunk_.data() + offset, *size);
    // The offset is where the message record starts within the chunk's records, not within the
    // file.
    chunk_message_index_[channel_id].emplace_back(log_time, offset);
    if (!chunk_has_messages_) {
      chunk_start_ = chunk_end_ = log_time;
      chunk_has_messages_ = true;
    } else {
      chunk_start_ = std::min(chunk_start_, log_time);
      chunk_end_ = std::max(chunk_end_, log_time);
    }
  } else {
    // The payload needs its own buffer because header and payload are emitted separately. Taking
    // at least 1 byte avoids new[0].
    std::unique_ptr<uint8_t[]> payload(new uint8_t[max_size ? max_size : 1]);
    const std::optional<std::size_t> size = fill(payload.get());
    if (!size || *size > max_size)
      return base::fail(size ? "message is larger than its room" : "message was not written");
    uint8_t head[kHead];
    put_head(head, *size);
    if (auto e = emit(head, kHead); !e) return e;
    // If the header went out but the payload fails, broken_ is set and the file ends inside a
    // record until a rewind cuts it back.
    if (auto e = emit(payload.get(), *size); !e) return e;
  }

  // The first message sets both ends of the range, and later ones only widen it, so out-of-order
  // log times are covered.
  if (stats_.message_count == 0) {
    stats_.message_start = stats_.message_end = log_time;
  } else {
    stats_.message_start = std::min(stats_.message_start, log_time);
    stats_.message_end = std::max(stats_.message_end, log_time);
  }
  ++stats_.message_count;
  ++stats_.channel_message_counts[channel_id];
  if (!options_.chunked) keep();

  // The message that takes the chunk to chunk_size or beyond closes it, so chunks end at or over
  // that size.
  if (options_.chunked && chunk_.size() >= options_.chunk_size) return flush_chunk();
  return base::Done{};
}

McapStatus McapWriter::flush_chunk() {
  // An empty chunk writes nothing, so finish and write_attachment can call this at any time.
  if (chunk_.empty()) return base::Done{};
  const uint64_t chunk_offset = position_;
  // The CRC is computed once and used twice: stored in the chunk header, and combined into the
  // data CRC by emit_with_crc.
  const uint32_t records_crc = crc32_update(0, chunk_.data(), chunk_.size());

  Record r(kChunk);
  // A chunk holding only schema or channel records has no messages and gets times 0 and 0.
  r.u64(chunk_has_messages_ ? chunk_start_ : 0).u64(chunk_has_messages_ ? chunk_end_ : 0);
  // After the times come: records size, records CRC, an empty compression name, and the stored
  // size. The stored size equals the records size since nothing is compressed.
  r.u64(chunk_.size()).u32(records_crc).str("").u64(chunk_.size());
  // The record's length word covers the records that follow the fixed part.
  std::vector<uint8_t>& head = r.done();
  // The records are emitted from chunk_ rather than copied into the record, so the length covers
  // the fixed fields plus chunk_.size().
  const uint64_t length = head.size() - 9 + chunk_.size();
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<uint8_t>(length >> (8 * i));
  if (auto e = emit(head); !e) return e;
  if (auto e = emit_with_crc(chunk_.data(), chunk_.size(), records_crc); !e) return e;
  const uint64_t chunk_length = position_ - chunk_offset;

  ChunkIndex index{chunk_has_messages_ ? chunk_start_ : 0,
                   chunk_has_messages_ ? chunk_end_ : 0,
                   chunk_offset,
                   chunk_length,
                   {},
                   0,
                   chunk_.size()};
  // One message index record follows the chunk for each channel with messages in it, in increasing
  // channel id. Each one's file offset goes into the chunk index.
  const uint64_t indexes_start = position_;
  std::vector<uint8_t> scratch;
  for (const auto& [channel, entries] : chunk_message_index_) {
    index.message_index_offsets[channel] = position_;
    Record mi(kMessageIndex, entries.size() * 16 + 8);
    mi.u16(channel);
    length_prefixed(mi, scratch, [&](std::vector<uint8_t>& out) {
      // Each entry takes 16 bytes: log time, then the message's offset within the chunk's records.
      for (const auto& [time, offset] : entries) put_le(out, time, 8), put_le(out, offset, 8);
    });
    if (auto e = emit(mi.done()); !e) return e;
  }
  index.message_index_length = position_ - indexes_start;
  chunk_indexes_.push_back(std::move(index));

  chunk_.clear();
  chunk_message_index_.clear();
  chunk_has_messages_ = false;
  // The rewind point passes the chunk only after the chunk and all its message indexes were
  // accepted.
  keep();
  return base::Done{};
}

McapStatus McapWriter::write_attachment(uint64_t log_time, uint64_t create_time, std::string_view name,
                                        std::string_view media_type, const uint8_t* data, std::size_t size) {
  if (finished_) return base::fail("writer is finished");
  // Attachments live outside chunks: close the open one so the file keeps its order.
  if (options_.chunked) {
    if (auto e = flush_chunk(); !e) return e;
  }
  const uint64_t offset = position_;
  Record r(kAttachment, size + name.size() + media_type.size() + 48);
  r.u64(log_time).u64(create_time).str(name).str(media_type).u64(size).raw(data, size);
  // The CRC covers the content from log time through the data, without the opcode or length word.
  // It is appended last, and done() counts it in the length.
  const uint32_t crc = crc32_update(0, r.content(), r.content_size());
  r.u32(crc);
  if (auto e = emit(r.done()); !e) return e;
  attachment_indexes_.push_back(
      {offset, position_ - offset, log_time, create_time, size, std::string(name), std::string(media_type)});
  keep();
  return base::Done{};
}

std::vector<uint8_t> McapWriter::schema_record(const Schema& s) {
  Record r(kSchema, s.data.size() + 64);
  r.u16(s.id).str(s.name).str(s.encoding).u32(static_cast<uint32_t>(s.data.size()));
  r.raw(s.data.data(), s.data.size());
  return r.done();
}

std::vector<uint8_t> McapWriter::channel_record(const Channel& c) {
  std::vector<uint8_t> scratch;
  Record r(kChannel);
  r.u16(c.id).u16(c.schema_id).str(c.topic).str(c.message_encoding);
  length_prefixed(r, scratch, [&](std::vector<uint8_t>& out) {
    for (const auto& [k, v] : c.metadata) put_str(out, k), put_str(out, v);
  });
  return r.done();
}

std::vector<uint8_t> McapWriter::statistics_record() const {
  std::vector<uint8_t> scratch;
  Record r(kStatistics);
  // Narrowing to 16 bits holds because add_schema stops at 0xFFFE schemas.
  r.u64(stats_.message_count).u16(static_cast<uint16_t>(schemas_.size()));
  r.u32(static_cast<uint32_t>(channels_.size())).u32(static_cast<uint32_t>(attachment_indexes_.size()));
  // The zero is the metadata count, since this writer writes no metadata records. The chunk count
  // follows.
  r.u32(0).u32(static_cast<uint32_t>(chunk_indexes_.size()));
  r.u64(stats_.message_start).u64(stats_.message_end);
  length_prefixed(r, scratch, [&](std::vector<uint8_t>& out) {
    for (const auto& [channel, count] : stats_.channel_message_counts) put_le(out, channel, 2), put_le(out, count, 8);
  });
  return r.done();
}

std::vector<uint8_t> McapWriter::chunk_index_record(const ChunkIndex& c) {
  std::vector<uint8_t> scratch;
  Record r(kChunkIndex);
  r.u64(c.start_time).u64(c.end_time).u64(c.offset).u64(c.length);
  length_prefixed(r, scratch, [&](std::vector<uint8_t>& out) {
    for (const auto& [channel, offset] : c.message_index_offsets) put_le(out, channel, 2), put_le(out, offset, 8);
  });
  // The empty string is the compression name. Stored and uncompressed records size are the same
  // value, since chunks are not compressed.
  r.u64(c.message_index_length).str("").u64(c.records_size).u64(c.records_size);
  return r.done();
}

std::vector<uint8_t> McapWriter::attachment_index_record(const AttachmentIndex& a) {
  Record r(kAttachmentIndex);
  r.u64(a.offset).u64(a.length).u64(a.log_time).u64(a.create_time).u64(a.data_size);
  r.str(a.name).str(a.media_type);
  return r.done();
}

McapStatus McapWriter::finish() {
  // A second call answers Done even when the first call failed.
  if (finished_) return base::Done{};
  finished_ = true;
  // The earliest failure is the one answered: a failure from before finish beats any failure
  // during it.
  std::optional<std::string> first = broken_;
  auto answer = [&]() -> McapStatus {
    if (first) return base::fail(*first);
    return base::Done{};
  };
  // A failed write on the way ends the file after its last complete chunk; the cut also frees the
  // room the failed write took.
  auto cut_back = [&](const McapStatus& e) {
    if (!first) first = e.error();
    // The cut goes back to the last keep(), which lies before the data end. So a failure at the
    // data end or in the bare footer ends the file after the last complete chunk.
    ending_ = rewind_to_last_complete_chunk().ok() ? McapEnding::AfterLastChunk : McapEnding::Torn;
    return answer();
  };
  // A writer already broken is cut back first. If that fails, nothing more is written and the file
  // stays torn.
  if (broken_ && !rewind_to_last_complete_chunk().ok()) {
    ending_ = McapEnding::Torn;
    return answer();
  }
  if (options_.chunked) {
    if (auto e = flush_chunk(); !e) return cut_back(e);
  }
  Record data_end(kDataEnd);
  data_end.u32(data_crc_);
  if (auto e = emit(data_end.done()); !e) return cut_back(e);
  // The byte right after the data end: a failed summary is cut back to here.
  const uint64_t summary_start = position_;
  if (auto e = write_summary_and_footer(); !e) {
    if (!first) first = e.error();
    // No room for the summary: the data end stays, closed by a footer that points to no summary,
    // which a reader still takes from start to end.
    if (sink_->truncate(summary_start)) return cut_back(e);
    // The cut succeeded, so position and broken_ are reset to a file ending at the data end.
    position_ = summary_start;
    broken_.reset();
    if (auto bare = write_bare_footer(); !bare) return cut_back(bare);
    ending_ = McapEnding::WithoutSummary;
    return answer();
  }
  ending_ = McapEnding::Complete;
  return answer();
}

McapStatus McapWriter::write_bare_footer() {
  Record footer(kFooter);
  footer.u64(0).u64(0).u32(0);  // no summary, no summary offsets, no summary CRC
  if (auto e = emit(footer.done()); !e) return e;
  if (auto e = emit(kMagic, sizeof kMagic); !e) return e;
  if (auto e = sink_->flush()) return base::fail(*(broken_ = e));
  return base::Done{};
}

McapStatus McapWriter::write_summary_and_footer() {
  // Everything below is guarded by the summary CRC, computed over the emitted bytes.
  const uint64_t summary_start = position_;
  // summary_crc chains from 0 over each summary record in the order emitted.
  uint32_t summary_crc = 0;
  auto emit_summary = [&](const std::vector<uint8_t>& bytes) -> McapStatus {
    summary_crc = crc32_update(summary_crc, bytes.data(), bytes.size());
    return emit(bytes);
  };
  struct Group {
    uint8_t opcode;
    uint64_t start, length;
  };
  std::vector<Group> groups;
  // One group of records of a kind; an empty group is left out of the summary offsets.
  auto group = [&](uint8_t opcode, const auto& items, auto encode) -> McapStatus {
    const uint64_t start = position_;
    for (const auto& item : items)
      if (auto e = emit_summary(encode(item)); !e) return e;
    if (position_ > start) groups.push_back({opcode, start, position_ - start});
    return base::Done{};
  };
  // A one-element array lets the statistics record go through the same group code as the tables.
  // as_is hands it on unchanged.
  const std::vector<uint8_t> statistics[1] = {statistics_record()};
  auto as_is = [](const std::vector<uint8_t>& record) { return record; };
  // The order of these calls fixes the order of the summary records and of the summary offsets
  // that follow them.
  if (auto e = group(kSchema, schemas_, schema_record); !e) return e;
  if (auto e = group(kChannel, channels_, channel_record); !e) return e;
  if (auto e = group(kStatistics, statistics, as_is); !e) return e;
  if (auto e = group(kChunkIndex, chunk_indexes_, chunk_index_record); !e) return e;
  if (auto e = group(kAttachmentIndex, attachment_indexes_, attachment_index_record); !e) return e;

  const uint64_t summary_offset_start = position_;
  for (const Group& g : groups) {
    Record r(kSummaryOffset);
    r.u8(g.opcode).u64(g.start).u64(g.length);
    if (auto e = emit_summary(r.done()); !e) return e;
  }
  // The statistics group always emits a record, so this is true whenever this point is reached.
  const bool has_summary = position_ > summary_start;

  Record footer(kFooter);
  footer.u64(has_summary ? summary_start : 0).u64(groups.empty() ? 0 : summary_offset_start);
  // The footer's CRC covers the summary and the footer up to its own field.
  std::vector<uint8_t> footer_head = footer.done();
  // Length is fixed: 8 + 8 + 4.
  const uint64_t length = 20;
  // done() set the length to 16 for the two offsets. The CRC field appended next makes the content
  // 20, and the word must be right before the CRC, which covers it.
  for (int i = 0; i < 8; ++i) footer_head[1 + i] = static_cast<uint8_t>(length >> (8 * i));
  // The CRC runs over every summary byte, then the footer's opcode, length and both offsets, but
  // not the CRC field itself.
  summary_crc = crc32_update(summary_crc, footer_head.data(), footer_head.size());
  put_le(footer_head, summary_crc, 4);
  if (auto e = emit(footer_head); !e) return e;
  if (auto e = emit(kMagic, sizeof kMagic); !e) return e;
  // A failing flush marks the writer broken like a failed write.
  if (auto e = sink_->flush()) return base::fail(*(broken_ = e));
  return base::Done{};
}

}  // namespace orx::recording
