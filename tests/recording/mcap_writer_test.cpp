// The MCAP writer against a real reader: files of several shapes written through the file and memory
// sinks are read back by @mcap/core (CRCs, summary, indexes, order), and sink failures surface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <openssl/sha.h>

#include "recording/mcap_readback.h"
#include "recording/mcap_writer.h"

namespace {

namespace fs = std::filesystem;
using orx::recording::McapWriter;
using orx::recording::McapWriterOptions;

std::string temp_path(const std::string& name) {
  static int counter = 0;
  return (fs::temp_directory_path() /
          ("orx-mcap-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name))
      .string();
}

std::unique_ptr<orx::recording::FileSink> file_sink(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  return std::make_unique<orx::recording::FileSink>(fd);
}

std::string sha256_hex(const std::vector<uint8_t>& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  std::string hex;
  char b[3];
  for (unsigned char c : digest) std::snprintf(b, sizeof b, "%02x", c), hex += b;
  return hex;
}

struct Shape {
  const char* name;
  bool chunked;
  uint64_t chunk_size;
  int messages;         // per channel
  std::size_t payload;  // bytes per message
  bool attachment;
};

class McapShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(McapShapes, RealReaderAcceptsTheFile) {
  const Shape& shape = GetParam();
  const std::string path = temp_path(std::string(shape.name) + ".mcap");
  const std::vector<uint8_t> schema_data = {1, 2, 3, 4, 5};
  std::vector<uint8_t> attachment(3000);
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<uint8_t>(i * 7);
  {
    auto opened =
        McapWriter::open(file_sink(path), McapWriterOptions{"test.profile", "lib 1", shape.chunked, shape.chunk_size});
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& w = *opened;
    if (shape.attachment) {
      ASSERT_TRUE(
          w->write_attachment(5, 6, "calibration-x.tar.gz", "application/gzip", attachment.data(), attachment.size())
              .ok());
    }
    auto a = w->add_schema("pkg.A", "protobuf", schema_data);
    auto b = w->add_schema("pkg.B", "protobuf", schema_data);
    auto a2 = w->add_schema("pkg.A", "protobuf", schema_data);
    ASSERT_TRUE(a.ok() && b.ok() && a2.ok());
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 2);
    EXPECT_EQ(*a2, 1);  // equal schema reused
    const uint16_t c1 = w->add_channel(*a, "/one", "protobuf").value();
    const uint16_t c2 = w->add_channel(*a, "/two", "protobuf").value();
    const uint16_t c3 = w->add_channel(*b, "/three", "protobuf", {{"k", "v"}}).value();
    EXPECT_EQ(c1, 1);
    EXPECT_EQ(c3, 3);
    std::vector<uint8_t> payload(shape.payload, 0xAB);
    for (int i = 0; i < shape.messages; ++i)
      for (uint16_t c : {c1, c2})
        ASSERT_TRUE(
            w->write_message(c, static_cast<uint32_t>(i), 1000 + i, 2000 + i, payload.data(), payload.size()).ok());
    ASSERT_TRUE(w->finish().ok());
    EXPECT_TRUE(w->finished());
  }
  const auto rb = orx::test::read_mcap(path);
  ASSERT_TRUE(rb.error.empty()) << rb.error;
  const auto& r = rb.report;
  EXPECT_TRUE(r["magicOk"].get<bool>());
  EXPECT_TRUE(r["dataSectionCrcOk"].get<bool>());
  EXPECT_TRUE(r["streamDone"].get<bool>());
  EXPECT_EQ(r["header"]["profile"], "test.profile");
  EXPECT_EQ(r["header"]["library"], "lib 1");
  EXPECT_EQ(r["statistics"]["messageCount"].get<int>(), 2 * shape.messages);
  EXPECT_EQ(r["streamMessages"].get<int>(), 2 * shape.messages);
  EXPECT_EQ(r["statistics"]["schemaCount"].get<int>(), 2);
  EXPECT_EQ(r["statistics"]["channelCount"].get<int>(), 3);
  EXPECT_EQ(r["statistics"]["attachmentCount"].get<int>(), shape.attachment ? 1 : 0);
  ASSERT_EQ(r["channels"].size(), 3u);
  EXPECT_EQ(r["channels"][0]["topic"], "/one");
  EXPECT_EQ(r["channels"][2]["topic"], "/three");
  EXPECT_EQ(r["channels"][2]["schemaId"].get<int>(), 2);
  EXPECT_EQ(r["channels"][2]["metadata"].get<int>(), 1);
  // The indexed reader finds messages through chunk indexes only; the stream pass counted them above.
  if (shape.messages > 0 && shape.chunked) {
    for (const char* topic : {"/one", "/two"}) {
      const auto& seq = r["perChannel"][topic]["sequences"];
      ASSERT_EQ(seq.size(), static_cast<std::size_t>(shape.messages));
      for (int i = 0; i < shape.messages; ++i) EXPECT_EQ(seq[i].get<int>(), i);
    }
    for (const auto& m : rb.messages) EXPECT_EQ(m.data.size(), shape.payload);
  }
  if (shape.chunked && shape.messages > 0) {
    const std::size_t expected_chunks = shape.chunk_size < 2 * shape.messages * (shape.payload + 31) ? 2u : 1u;
    EXPECT_GE(r["chunks"].size(), expected_chunks);
    for (const auto& c : r["chunks"]) {
      EXPECT_EQ(c["compression"], "");
      EXPECT_LE(c["uncompressedSize"].get<uint64_t>(), shape.chunk_size + shape.payload + 31 + 200);
    }
  }
  if (!shape.chunked) {
    EXPECT_EQ(r["chunks"].size(), 0u);
  }
  if (shape.attachment) {
    ASSERT_EQ(r["attachments"].size(), 1u);
    EXPECT_EQ(r["attachments"][0]["name"], "calibration-x.tar.gz");
    EXPECT_EQ(r["attachments"][0]["mediaType"], "application/gzip");
    EXPECT_EQ(r["attachments"][0]["logTime"], "5");
    EXPECT_EQ(r["attachments"][0]["createTime"], "6");
    EXPECT_EQ(r["attachments"][0]["sha256"], sha256_hex(attachment));
  }
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Table, McapShapes,
                         ::testing::Values(Shape{"many_chunks", true, 4096, 60, 500, true},
                                           Shape{"one_chunk", true, 786432, 10, 100, true},
                                           Shape{"message_larger_than_chunk", true, 1024, 3, 5000, false},
                                           Shape{"empty_messages", true, 786432, 5, 0, false},
                                           Shape{"no_messages", true, 786432, 0, 0, true},
                                           Shape{"unchunked", false, 0, 20, 64, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(McapWriter, DroppedWriterFinishesItsFile) {
  const std::string path = temp_path("dropped.mcap");
  {
    auto opened = McapWriter::open(file_sink(path), McapWriterOptions{"p"});
    ASSERT_TRUE(opened.ok());
    auto& w = *opened;
    const uint16_t s = w->add_schema("S", "protobuf", {9}).value();
    const uint16_t c = w->add_channel(s, "/t", "protobuf").value();
    const uint8_t byte = 1;
    ASSERT_TRUE(w->write_message(c, 0, 1, 1, &byte, 1).ok());
  }
  const auto rb = orx::test::read_mcap(path);
  ASSERT_TRUE(rb.error.empty()) << rb.error;
  EXPECT_EQ(rb.report["statistics"]["messageCount"].get<int>(), 1);
  fs::remove(path);
}

// A sink that fails after a number of bytes, like a full disk.
class FailingSink : public orx::recording::McapSink {
 public:
  explicit FailingSink(std::size_t room) : room_(room) {}
  std::optional<std::string> write(const uint8_t*, std::size_t size) override {
    if (size > room_) return "No space left on device";
    room_ -= size;
    return std::nullopt;
  }
  std::optional<std::string> flush() override { return std::nullopt; }

 private:
  std::size_t room_;
};

TEST(McapWriter, SinkFailureIsReportedAndSticks) {
  auto none = McapWriter::open(std::make_unique<FailingSink>(4), McapWriterOptions{"p"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No space left on device");

  auto opened = McapWriter::open(std::make_unique<FailingSink>(1200), McapWriterOptions{"p", "l", true, 1024});
  ASSERT_TRUE(opened.ok());
  auto& w = *opened;
  const uint16_t c = w->add_channel(w->add_schema("S", "protobuf", {1}).value(), "/t", "protobuf").value();
  std::vector<uint8_t> big(1500, 1);
  auto e = w->write_message(c, 0, 1, 1, big.data(), big.size());  // closes the chunk: too big for the sink
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "No space left on device");
  EXPECT_FALSE(w->write_message(c, 1, 2, 2, big.data(), 1).ok());  // the writer stays broken
  auto f = w->finish();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "No space left on device");
}

// Like a file under a file-size limit: a write that crosses the limit keeps what fits and fails, and
// so does every write after it until a cut back frees room.
class LimitedFile : public orx::recording::McapSink {
 public:
  explicit LimitedFile(std::size_t limit) : limit_(limit) {}
  std::optional<std::string> write(const uint8_t* data, std::size_t size) override {
    if (failed_) return "File too large";
    const std::size_t fits = std::min(size, limit_ - bytes_.size());
    bytes_.insert(bytes_.end(), data, data + fits);
    if (fits < size) failed_ = true;
    return failed_ ? std::optional<std::string>("File too large") : std::nullopt;
  }
  std::optional<std::string> flush() override {
    return failed_ ? std::optional<std::string>("File too large") : std::nullopt;
  }
  std::optional<std::string> truncate(uint64_t size) override {
    if (size > bytes_.size()) return "cannot grow by cutting";
    bytes_.resize(size);
    failed_ = false;
    return std::nullopt;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::size_t limit_;
  std::vector<uint8_t> bytes_;
  bool failed_ = false;
};

// A recording's shape in small: two large schemas, a session channel with a start event, data messages
// until a write fails, then (as the recording does) a cut back, the end event and the finish.
struct Take {
  std::unique_ptr<McapWriter> writer;
  LimitedFile* file = nullptr;
  uint16_t data = 0, session = 0;
  uint64_t header_end = 0;
  std::vector<uint64_t> chunk_ends;                       // bytes_written() after each chunk that reached the file
  int data_written = 0;                                   // data messages the writer took before the failure
  std::optional<std::string> failure, rewound, finished;  // each failure's text
};

std::optional<std::string> failure_of(const orx::recording::McapStatus& status) {
  if (status.ok()) return std::nullopt;
  return status.error();
}

Take record_until_full(std::size_t limit, int messages = 12) {
  Take t;
  auto sink = std::make_unique<LimitedFile>(limit);
  t.file = sink.get();
  auto opened = McapWriter::open(std::move(sink), McapWriterOptions{"p", "l", true, 8192});
  if (!opened) throw std::runtime_error(opened.error());
  t.writer = std::move(*opened);
  t.header_end = t.writer->bytes_written();
  const std::vector<uint8_t> descriptor(2000, 0x5A);
  t.data = t.writer->add_channel(t.writer->add_schema("pkg.Data", "protobuf", descriptor).value(), "/data", "protobuf")
               .value();
  t.session = t.writer
                  ->add_channel(t.writer->add_schema("pkg.Event", "protobuf", std::vector<uint8_t>(2000, 0x33)).value(),
                                "/session", "protobuf")
                  .value();
  const std::string started = "started", ended = "incomplete";
  if (auto e =
          t.writer->write_message(t.session, 0, 1, 1, reinterpret_cast<const uint8_t*>(started.data()), started.size());
      !e)
    throw std::runtime_error(e.error());
  const std::vector<uint8_t> payload(3000, 0xC4);
  for (int i = 0; i < messages && !t.failure; ++i) {
    const uint64_t before = t.writer->bytes_written();
    t.failure = failure_of(
        t.writer->write_message(t.data, static_cast<uint32_t>(i), 10 + i, 10 + i, payload.data(), payload.size()));
    if (!t.failure) ++t.data_written;
    if (!t.failure && t.writer->bytes_written() != before) t.chunk_ends.push_back(t.writer->bytes_written());
  }
  if (t.failure) t.rewound = failure_of(t.writer->rewind_to_last_complete_chunk());
  (void)t.writer->write_message(t.session, 1, 100, 100, reinterpret_cast<const uint8_t*>(ended.data()), ended.size());
  t.finished = failure_of(t.writer->finish());
  return t;
}

std::vector<std::string> payload_texts(const orx::test::Readback& rb, const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& m : rb.messages)
    if (m.topic == topic) out.emplace_back(m.data.begin(), m.data.end());
  return out;
}

TEST(McapWriter, AFileThatRunsFullIsCutBackToItsLastCompleteChunkAndClosed) {
  using orx::recording::McapEnding;
  // Where the chunks end and how large the summary is, from a take with room enough.
  const Take roomy = record_until_full(SIZE_MAX);
  ASSERT_FALSE(roomy.finished);
  ASSERT_GE(roomy.chunk_ends.size(), 4u);
  const uint64_t third = roomy.chunk_ends[2];

  struct Case {
    const char* what;
    std::size_t limit;
    McapEnding ending;
    std::vector<std::string> events;  // the session events in the file
    int kept_data;                    // data messages in the file (-1: as the writer counts them)
  };
  const Case cases[] = {
      // Inside the fourth chunk, with room for the end and the whole summary once the chunk is cut off.
      {"inside a chunk", third + 8000, McapEnding::Complete, {"started", "incomplete"}, -1},
      // Room for the end event and a footer once the chunk is cut off, not for the summary.
      {"inside the summary", third + 1000, McapEnding::WithoutSummary, {"started", "incomplete"}, -1},
      // Not even room for the end event's chunk: the file ends on the third chunk.
      {"no room for the end", third + 60, McapEnding::AfterLastChunk, {"started"}, -1},
      // The first chunk, which holds the schemas and channels, never reached the file: the end
      // event's chunk carries its own schema and channel again; the start event was lost with it.
      {"inside the first chunk", roomy.header_end + 3000, McapEnding::WithoutSummary, {"incomplete"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Take t = record_until_full(c.limit);
    ASSERT_TRUE(t.failure);
    EXPECT_EQ(*t.failure, "File too large");
    EXPECT_FALSE(t.rewound) << *t.rewound;
    EXPECT_EQ(t.writer->ending(), c.ending);
    EXPECT_EQ(t.finished.has_value(), c.ending != McapEnding::Complete);
    const int kept = static_cast<int>(t.writer->kept_message_count(t.data));
    if (c.kept_data >= 0) {
      EXPECT_EQ(kept, c.kept_data);
    }
    EXPECT_LT(kept, t.data_written);  // the cut-off chunk's messages are gone, and counted as gone
    EXPECT_LE(t.file->bytes().size(), c.limit);

    const std::string path = temp_path(std::string("full-") + c.what + ".mcap");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(t.file->bytes().data()),
               static_cast<std::streamsize>(t.file->bytes().size()));
    const auto rb = orx::test::read_mcap(path, true);
    fs::remove(path);
    ASSERT_TRUE(rb.error.empty()) << rb.error;
    EXPECT_EQ(rb.report["indexed"].get<bool>(), c.ending == McapEnding::Complete) << rb.report.dump();
    EXPECT_EQ(rb.report["streamDone"].get<bool>(), c.ending != McapEnding::AfterLastChunk);
    EXPECT_FALSE(rb.report.contains("streamError") && rb.report["streamError"].is_string()) << rb.report.dump();
    // Every data message of the kept chunks, in order, and the events around them.
    const auto& per_channel = rb.report["perChannel"];
    const nlohmann::json sequences =
        per_channel.contains("/data") ? per_channel["/data"]["sequences"] : nlohmann::json::array();
    ASSERT_EQ(static_cast<int>(sequences.size()), kept);
    for (int i = 0; i < kept; ++i) EXPECT_EQ(sequences[i].get<int>(), i);
    EXPECT_EQ(payload_texts(rb, "/session"), c.events);
    if (c.ending == McapEnding::Complete) {
      EXPECT_TRUE(rb.report["dataSectionCrcOk"].get<bool>());
      EXPECT_EQ(rb.report["statistics"]["messageCount"].get<int>(), kept + static_cast<int>(c.events.size()));
    }
  }
}

TEST(McapWriter, RefusesUnknownIdsAndWritesAfterFinish) {
  auto opened = McapWriter::open(std::make_unique<orx::recording::MemorySink>(), McapWriterOptions{"p"});
  ASSERT_TRUE(opened.ok());
  auto& w = *opened;
  EXPECT_FALSE(w->add_channel(3, "/t", "protobuf").ok());
  const uint8_t b = 0;
  EXPECT_FALSE(w->write_message(1, 0, 0, 0, &b, 1).ok());
  ASSERT_TRUE(w->finish().ok());
  EXPECT_TRUE(w->finish().ok());  // once only, then a no-op
  EXPECT_FALSE(w->add_schema("S", "protobuf", {}).ok());
  const auto& bytes = static_cast<orx::recording::MemorySink&>(w->sink()).bytes();
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(std::string(bytes.end() - 7, bytes.end()), std::string("MCAP0\r\n"));
}

// Messages sized only while written: a shorter one keeps the file tight, a refused one leaves no
// trace (its sequence number is free for the next), in and out of chunks, and through chunk growth.
TEST(McapWriter, MessagesSizedWhileWrittenAndRefusedOnes) {
  for (const bool chunked : {true, false}) {
    const std::string path = temp_path(chunked ? "upto-chunked.mcap" : "upto-plain.mcap");
    {
      auto opened = McapWriter::open(file_sink(path), McapWriterOptions{"p", "l", chunked, 1 << 20});
      ASSERT_TRUE(opened.ok());
      auto& w = *opened;
      const uint16_t c = w->add_channel(w->add_schema("S", "protobuf", {1}).value(), "/t", "protobuf").value();
      // Room far beyond the chunk's initial memory, of which only a little is used.
      auto fill_with = [](std::size_t n, uint8_t value) {
        return [=](uint8_t* out) -> std::optional<std::size_t> {
          std::memset(out, value, n);
          return n;
        };
      };
      ASSERT_TRUE(w->write_message_upto(c, 0, 10, 10, 6u << 20, fill_with(3, 0xA1)).ok());
      const auto refused =
          w->write_message_upto(c, 1, 11, 11, 100, [](uint8_t*) -> std::optional<std::size_t> { return {}; });
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "message was not written");
      // The payload must fill its whole room (after a growth of the chunk memory).
      ASSERT_TRUE(w->write_message_upto(c, 1, 12, 12, 5u << 20, fill_with(5u << 20, 0xB2)).ok());
      ASSERT_TRUE(w->write_message_upto(c, 2, 13, 13, 0, fill_with(0, 0)).ok());
      ASSERT_TRUE(w->finish().ok());
    }
    const auto rb = orx::test::read_mcap(path);
    ASSERT_TRUE(rb.error.empty()) << rb.error;
    EXPECT_EQ(rb.report["streamMessages"].get<int>(), 3);
    EXPECT_TRUE(rb.report["dataSectionCrcOk"].get<bool>());
    fs::remove(path);
    if (!chunked) continue;  // messages outside chunks are not indexed: the streaming pass saw them
    ASSERT_EQ(rb.messages.size(), 3u);
    EXPECT_EQ(rb.messages[0].data, std::vector<uint8_t>(3, 0xA1));
    EXPECT_EQ(rb.messages[1].sequence, 1u);
    EXPECT_EQ(rb.messages[1].log_time, 12u);
    EXPECT_EQ(rb.messages[1].data, std::vector<uint8_t>(5u << 20, 0xB2));
    EXPECT_TRUE(rb.messages[2].data.empty());
  }
}

// The sink makes the file durable while it grows: with syncs asked for after every write, the file
// still holds every byte in order; a descriptor that cannot be synced (a pipe) is no failure.
TEST(FileSink, SyncsWhileWritingWithoutLosingOrFailing) {
  const std::string path = temp_path("synced.mcap");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto opened = McapWriter::open(std::make_unique<orx::recording::FileSink>(fd, 8 * 1024, 1),
                                   McapWriterOptions{"p", "l", true, 64 * 1024});
    ASSERT_TRUE(opened.ok());
    auto& w = *opened;
    const uint16_t c = w->add_channel(w->add_schema("S", "protobuf", {1}).value(), "/t", "protobuf").value();
    std::vector<uint8_t> payload(100 * 1024);
    for (uint32_t i = 0; i < 40; ++i) {
      std::fill(payload.begin(), payload.end(), static_cast<uint8_t>(i));
      ASSERT_TRUE(w->write_message(c, i, i, i, payload.data(), payload.size()).ok());
    }
    ASSERT_TRUE(w->finish().ok());
    ASSERT_FALSE(w->sink().close());
  }
  const auto rb = orx::test::read_mcap(path);
  ASSERT_TRUE(rb.error.empty()) << rb.error;
  ASSERT_EQ(rb.messages.size(), 40u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(rb.messages[i].data, std::vector<uint8_t>(100 * 1024, i)) << i;
  fs::remove(path);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::size_t drained = 0;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) drained += static_cast<std::size_t>(n);
  });
  {
    orx::recording::FileSink sink(pipe_fds[1], 1024, 4096);
    std::vector<uint8_t> block(64 * 1024, 7);
    for (int i = 0; i < 16; ++i) ASSERT_FALSE(sink.write(block.data(), block.size()));
    EXPECT_FALSE(sink.close());
  }
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(drained, 16u * 64 * 1024);
}

// The chunk memory keeps its bytes across growth (its pages move rather than being copied).
TEST(ChunkBuffer, GrowthKeepsTheBytes) {
  orx::recording::ChunkBuffer buffer;
  std::vector<uint8_t> expected;
  for (std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::size_t{3} << 20, std::size_t{9} << 20}) {
    std::vector<uint8_t> bytes(piece);
    for (std::size_t i = 0; i < piece; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + piece);
    buffer.append(bytes.data(), bytes.size());
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    ASSERT_EQ(buffer.size(), expected.size());
    ASSERT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0) << piece;
  }
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  buffer.resize(2);
  EXPECT_EQ(buffer.data()[0], expected[0]);  // clearing keeps the memory as it was
}

}  // namespace
