// Uploads, HELLO and generic requests against the simulated device: chunking, ids, progress, digests,
// local-file faults, device refusals, broken responses and time-outs that really expire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>

#include "device_library/direct_transport.h"
#include "file_service.h"
#include "device_library/test_files.h"

namespace fs = orx::file_service;
using orx::sim::FileServiceFault;
using orx::sim::FileServiceOptions;
using orx::sim::SimFileService;
using orx::test::DirectTransport;
using orx::test::ScratchDir;

namespace {

// Collects every (sent, total) pair in call order. record is a plain function pointer, and user
// must point to a Progress.
struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  static void record(uint64_t sent, uint64_t total, void* user) {
    static_cast<Progress*>(user)->calls.emplace_back(sent, total);
  }
};

struct UploadRun {
  fs::Outcome outcome;
  Progress progress;
  std::string message;
};

// A caller-supplied transport lets the test set hooks and inspect it afterwards. Otherwise a local
// transport over the same device is used.
UploadRun run_upload(SimFileService& device, const std::string& path, uint8_t kind = fs::kFirmware,
                     const fs::Timeouts& timeouts = {}, DirectTransport* transport = nullptr) {
  DirectTransport local(device);
  DirectTransport& t = transport ? *transport : local;
  UploadRun run;
  char message[128];
  // The buffer is pre-filled with 'x', so a first byte still equal to 'x' shows upload never wrote
  // a message.
  std::memset(message, 'x', sizeof message);
  fs::UploadArgs args;
  args.kind = kind;
  args.path = path;
  args.progress = &Progress::record;
  args.user = &run.progress;
  args.message = message;
  args.message_capacity = sizeof message;
  run.outcome = fs::upload(t, args, timeouts);
  run.message = message[0] == 'x' ? "<untouched>" : std::string(message);
  return run;
}

// Lists the opcodes the device received, in arrival order.
std::vector<uint8_t> opcodes(const SimFileService& d) {
  std::vector<uint8_t> out;
  for (const auto& r : d.requests()) out.push_back(r.opcode);
  return out;
}

TEST(FileServiceUpload, OneChunkUsesIds_1_1_2_3_AndStoresTheBytes) {
  ScratchDir dir;
  const auto bytes = orx::test::random_bytes(5000);
  const std::string path = dir.write("q218-fw-2.1.0.tar.gz", bytes);
  SimFileService device;
  const UploadRun run = run_upload(device, path);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  const auto reqs = device.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const uint8_t ops[] = {fs::kHello, fs::kUploadBegin, fs::kUploadData, fs::kUploadFinish};
  // HELLO uses id 1, and the upload sequence numbers again from 1, so BEGIN, DATA and FINISH use
  // 1, 2 and 3.
  const uint32_t ids[] = {1, 1, 2, 3};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].opcode, ops[i]);
    EXPECT_EQ(reqs[i].request_id, ids[i]);
  }
  EXPECT_EQ(reqs[2].flags, 1);
  EXPECT_EQ(reqs[3].flags, 1);  // the finish flag
  const auto stored = device.last_package(fs::kFirmware);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, bytes);
  // The stored name is the file's base name, not the scratch directory path.
  EXPECT_EQ(stored->name, "q218-fw-2.1.0.tar.gz");
  EXPECT_EQ(stored->sha256_hex, orx::test::sha256sum(path));
  EXPECT_EQ(run.message, "installed firmware q218-fw-2.1.0.tar.gz");
}

TEST(FileServiceUpload, ChunksFollowTheAdvertisedLimitWithoutAnEmptyLastChunk) {
  struct Case {
    uint32_t advertised;
    uint64_t size;
    std::vector<uint32_t> lengths;
  };
  // Exact multiples of the chunk size end without an empty extra chunk, and one spare byte adds a
  // 1-byte chunk. An advertised 0 uses 1 MiB, and an advertised 2 MiB is capped to 1 MiB.
  const Case cases[] = {
      {4096, 3 * 4096, {4096, 4096, 4096}},
      {4096, 3 * 4096 + 1, {4096, 4096, 4096, 1}},
      {4096, 10, {10}},
      {0, 1048576, {1048576}},
      {0, 1048577, {1048576, 1}},
      {2u << 20, 2u << 20, {1048576, 1048576}},
      {1, 3, {1, 1, 1}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.advertised << " / " << c.size);
    // Seeding by size gives each case different content.
    const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(c.size, static_cast<uint32_t>(c.size)));
    FileServiceOptions options;
    options.max_transfer_bytes = c.advertised;
    SimFileService device(options);
    const UploadRun run = run_upload(device, path);
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
    const auto reqs = device.requests();
    // The three extra requests are HELLO, BEGIN and FINISH.
    ASSERT_EQ(reqs.size(), c.lengths.size() + 3);
    uint64_t offset = 0;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // Data requests begin after HELLO and BEGIN, so chunk i has id i + 2 and its offset is the
      // sum of the earlier lengths.
      const auto& r = reqs[i + 2];
      EXPECT_EQ(r.opcode, fs::kUploadData);
      EXPECT_EQ(r.request_id, i + 2);
      EXPECT_EQ(r.payload_length, c.lengths[i]);
      EXPECT_EQ(r.offset, offset);
      offset += c.lengths[i];
    }
    EXPECT_EQ(reqs.back().opcode, fs::kUploadFinish);
    EXPECT_EQ(reqs.back().request_id, c.lengths.size() + 2);
  }
}

TEST(FileServiceUpload, ProgressRunsFromZeroToSizeInOrder) {
  ScratchDir dir;
  const uint64_t size = 3 * 4096 + 100;
  const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(size));
  FileServiceOptions options;
  options.max_transfer_bytes = 4096;
  SimFileService device(options);
  const UploadRun run = run_upload(device, path);
  ASSERT_TRUE(run.outcome.ok());
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, size}, {4096, size}, {8192, size}, {12288, size}, {size, size}};
  EXPECT_EQ(run.progress.calls, want);
}

TEST(FileServiceUpload, SizeLimitIsExactly256MiB) {
  ScratchDir dir;
  FileServiceOptions options;
  // The device is told not to keep package bytes, so the 256 MiB upload is not held in memory. The
  // sparse files also avoid writing 256 MiB to disk.
  options.retain_package_bytes = false;
  {
    SimFileService device(options);
    const std::string path = dir.sparse("max.tar.gz", 268'435'456);
    const UploadRun run = run_upload(device, path);
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
    EXPECT_EQ(run.progress.calls.back(), std::make_pair(uint64_t{268'435'456}, uint64_t{268'435'456}));
    EXPECT_EQ(device.last_package(fs::kFirmware)->sha256_hex, orx::test::sha256sum(path));
  }
  // One byte over 256 MiB and an empty file are both refused before any request is sent or any
  // progress is reported.
  for (uint64_t size : {uint64_t{268'435'457}, uint64_t{0}}) {
    SCOPED_TRACE(size);
    SimFileService device(options);
    const UploadRun run = run_upload(device, dir.sparse("bad.tar.gz", size));
    EXPECT_EQ(run.outcome.code, fs::Code::invalid_argument);
    EXPECT_EQ(run.outcome.message, "file is empty or larger than 256 MiB");
    EXPECT_TRUE(device.requests().empty()) << "refused before HELLO";
    EXPECT_TRUE(run.progress.calls.empty());
  }
}

TEST(FileServiceUpload, PathsThatAreNotRegularFilesCannotBeOpened) {
  ScratchDir dir;
  const std::string fifo = (dir.path() / "pipe.tar.gz").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A directory, a missing path and a FIFO all fail with the same "cannot open" text, and nothing
  // is sent to the device.
  const std::string cases[] = {dir.path().string(), (dir.path() / "missing.tar.gz").string(), fifo};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    SimFileService device;
    const UploadRun run = run_upload(device, path);
    EXPECT_EQ(run.outcome.code, fs::Code::invalid_argument);
    EXPECT_EQ(run.outcome.message, "cannot open " + path);
    EXPECT_TRUE(device.requests().empty());
  }
}

TEST(FileServiceUpload, FileThatShrinksDuringTheDataPassIsAbortedWithAMessage) {
  ScratchDir dir;
  const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(3 * 4096));
  FileServiceOptions options;
  options.max_transfer_bytes = 4096;
  SimFileService device(options);
  DirectTransport t(device);
  // Cut the file once the first chunk has gone out: the second chunk's read comes up short.
  t.after_read = [&] {
    // The device holds three requests (HELLO, BEGIN, first DATA) after the first chunk is sent.
    // The file then shrinks to 4106 bytes, so the second 4096-byte read stops short.
    if (device.requests().size() == 3) std::filesystem::resize_file(path, 4096 + 10);
  };
  const UploadRun run = run_upload(device, path, fs::kFirmware, {}, &t);
  EXPECT_EQ(run.outcome.code, fs::Code::io_error);
  EXPECT_EQ(run.outcome.message,
            "cannot read " + path + ": the file ended at byte 4106 of 12288 (it changed during the upload)");
  const auto reqs = device.requests();
  // After the local read failure, the upload sends a payload-less abort so the device drops the
  // partial upload and keeps no package.
  ASSERT_EQ(reqs.back().opcode, fs::kUploadAbort);
  EXPECT_EQ(reqs.back().request_id, 3u) << "the id the failed chunk would have had";
  EXPECT_EQ(reqs.back().payload_length, 0u);
  EXPECT_FALSE(device.upload_in_progress());
  EXPECT_FALSE(device.last_package(fs::kFirmware));
}

TEST(FileServiceUpload, DeviceStatusWordsEndTheUploadAtEveryStep) {
  struct Case {
    uint8_t opcode;
    int after;
    uint32_t status;
    fs::Code code;
    const char* text;
    size_t progress_calls;
    std::vector<uint8_t> sent;
  };
  const std::vector<uint8_t> all = {fs::kHello, fs::kUploadBegin, fs::kUploadData, fs::kUploadData, fs::kUploadFinish};
  // An 8000-byte file in 4096-byte chunks needs two DATA requests. Progress shows 0 and 4096
  // before the second DATA fails, and 0, 4096 and 8000 before FINISH answers.
  const Case cases[] = {
      {fs::kHello, 0, 2, fs::Code::busy, "device is busy: boom", 0, {fs::kHello}},
      {fs::kUploadBegin,
       0,
       1,
       fs::Code::protocol_error,
       "device rejected the request: boom",
       0,
       {fs::kHello, fs::kUploadBegin}},
      {fs::kUploadData,
       1,
       3,
       fs::Code::io_error,
       "device I/O error: boom",
       2,
       {fs::kHello, fs::kUploadBegin, fs::kUploadData, fs::kUploadData}},
      {fs::kUploadFinish, 0, 4, fs::Code::invalid_argument, "device verification failed: boom", 3, all},
      {fs::kUploadFinish, 0, 5, fs::Code::internal_error, "device install failed: boom", 3, all},
      {fs::kUploadFinish, 0, 7, fs::Code::protocol_error, "device returned an unknown status: boom", 3, all},
  };
  ScratchDir dir;
  const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(8000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FileServiceOptions options;
    options.max_transfer_bytes = 4096;
    // The status fault carries an opcode, a count and a text. The DATA case uses a count of 1, and
    // its sent list shows the second DATA request is the one that fails.
    options.faults.push_back({FileServiceFault::Kind::status, c.opcode, c.after, -1, c.status, "boom"});
    SimFileService device(options);
    const UploadRun run = run_upload(device, path);
    EXPECT_EQ(run.outcome.code, c.code);
    EXPECT_EQ(run.outcome.message, c.text);
    EXPECT_EQ(run.progress.calls.size(), c.progress_calls);
    EXPECT_EQ(opcodes(device), c.sent);
    // The device's final text reaches the caller whatever the status; earlier failures leave it empty.
    EXPECT_EQ(run.message, c.opcode == fs::kUploadFinish ? "boom" : "");
  }
}

TEST(FileServiceUpload, BrokenResponsesAtEveryStepAreProtocolErrors) {
  using K = FileServiceFault::Kind;
  const char* malformed = "device returned a malformed file-service response";
  const char* truncated = "device returned a truncated file-service response";
  struct Case {
    K kind;
    uint8_t opcode;
    size_t cut_to;
    const char* text;
  };
  // Cut to 20 bytes, a response cannot hold its header and is malformed. Cut to 131 bytes, it has
  // a header but not its full payload, so it is truncated. short_data shortens the HELLO data to
  // 51 bytes, and HELLO refuses it with its own text.
  const Case cases[] = {
      {K::bad_magic, fs::kHello, 0, malformed},
      {K::bad_version, fs::kUploadBegin, 0, malformed},
      {K::missing_response_bit, fs::kUploadData, 0, malformed},
      {K::wrong_request_id, fs::kUploadFinish, 0, malformed},
      {K::short_payload_length, fs::kUploadData, 0, truncated},
      {K::short_response, fs::kHello, 20, malformed},
      {K::short_response, fs::kHello, 131, truncated},
      {K::short_data, fs::kHello, 51, "HELLO response too short"},
      {K::short_response, fs::kUploadFinish, 131, truncated},
  };
  ScratchDir dir;
  // A 100-byte file is sent as a single chunk, so every step runs once.
  const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(100));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.opcode) << " " << c.text);
    FileServiceFault f;
    f.kind = c.kind;
    f.opcode = c.opcode;
    f.cut_to = c.cut_to;
    FileServiceOptions options;
    options.faults.push_back(f);
    SimFileService device(options);
    const UploadRun run = run_upload(device, path);
    EXPECT_EQ(run.outcome.code, fs::Code::protocol_error);
    EXPECT_EQ(run.outcome.message, c.text);
  }
}

TEST(FileServiceUpload, LateResponsesTimeOutAfterTheirStepsTimeOut) {
  ScratchDir dir;
  const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(100));
  fs::Timeouts short_timeouts;
  short_timeouts.hello_response = 150;
  short_timeouts.begin_response = 150;
  short_timeouts.data_response = 150;
  short_timeouts.finish_response = 150;
  // Each step is delayed 2000 ms against a 150 ms time-out in turn. The upload must give up with
  // io_error instead of waiting for the late reply.
  for (uint8_t op : {fs::kHello, fs::kUploadBegin, fs::kUploadData, fs::kUploadFinish}) {
    SCOPED_TRACE(int(op));
    FileServiceFault f;
    f.kind = FileServiceFault::Kind::delay;
    f.opcode = op;
    f.delay_ms = 2000;
    FileServiceOptions options;
    options.faults.push_back(f);
    SimFileService device(options);
    const auto start = std::chrono::steady_clock::now();
    const UploadRun run = run_upload(device, path, fs::kFirmware, short_timeouts);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.outcome.code, fs::Code::io_error);
    EXPECT_EQ(run.outcome.message, "bulk read timed out");
    // The time-out answer itself shows the late reply was not waited for.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
  }
  // A delay within the time-out is only a slow device.
  FileServiceFault f;
  // This fault sets no opcode, and its 30 ms delay stays well inside the 150 ms time-outs, so the
  // upload succeeds.
  f.kind = FileServiceFault::Kind::delay;
  f.delay_ms = 30;
  FileServiceOptions options;
  options.faults.push_back(f);
  SimFileService device(options);
  EXPECT_TRUE(run_upload(device, path, fs::kFirmware, short_timeouts).outcome.ok());
}

TEST(FileServiceUpload, UsesEachStepsTimeOutAndOneFullSizeRead) {
  ScratchDir dir;
  const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(10));
  SimFileService device;
  DirectTransport t(device);
  ASSERT_TRUE(run_upload(device, path, fs::kFirmware, {}, &t).outcome.ok());
  // With default time-outs, each step gets its own read time-out: HELLO 5000, BEGIN 10000, DATA
  // 20000 and FINISH 120000. There is exactly one read per step.
  const std::vector<uint32_t> reads = {5000, 10000, 20000, 120000};
  EXPECT_EQ(t.read_timeouts, reads);
  const std::vector<uint32_t> writes = {5000, 5000, 20000, 5000, 20000, 5000};
  EXPECT_EQ(t.write_timeouts, writes);
  // Every read offers the same 1156-byte buffer, whatever the step.
  for (auto cap : t.read_capacities) EXPECT_EQ(cap, 1156u);
}

TEST(FileServiceRequest, ResponseDataIsCopiedAndItsFullLengthReported) {
  const std::string text(1024, 'k');
  struct Case {
    uint64_t capacity;
    fs::Code code;
    uint64_t copied;
  };
  // A capacity equal to the 1024-byte data succeeds. A smaller capacity fails with
  // invalid_argument but still copies what fits. Capacity 0 passes a null buffer.
  const Case cases[] = {{1025, fs::Code::ok, 1024},
                        {1024, fs::Code::ok, 1024},
                        {1023, fs::Code::invalid_argument, 1023},
                        {0, fs::Code::invalid_argument, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    FileServiceOptions options;
    options.info_text = text;
    SimFileService device(options);
    DirectTransport t(device);
    // One extra byte of 0xAA sits past the capacity, so counting 'k' also catches any copy beyond
    // it.
    std::vector<uint8_t> buf(c.capacity + 1, 0xAA);
    // The length starts at 99 so the test can see it replaced by the full data length, even when
    // copying fails.
    uint64_t length = 99;
    const fs::Outcome out =
        fs::request(t, fs::kGetInfo, nullptr, 0, c.capacity ? buf.data() : nullptr, c.capacity, &length);
    EXPECT_EQ(out.code, c.code);
    if (!out.ok()) {
      EXPECT_EQ(out.message, "response truncated: buffer too small");
    }
    EXPECT_EQ(length, 1024u);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 'k'), static_cast<long>(c.copied));
  }
}

TEST(FileServiceRequest, UnknownOpcodesTravelAndTheDeviceAnswers) {
  SimFileService device;
  DirectTransport t(device);
  const uint8_t payload[3] = {1, 2, 3};
  uint64_t length = 7;
  // 0x42 (66) is not an opcode the library knows, but it is still sent with its 3-byte payload.
  // The device refuses it with status 1 and its own text, and the reported length is 0.
  const fs::Outcome out = fs::request(t, 0x42, payload, 3, nullptr, 0, &length);
  EXPECT_EQ(out.code, fs::Code::protocol_error);
  EXPECT_EQ(out.message, "device rejected the request: unknown opcode 66");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(device.requests().at(0).payload_length, 3u);
}

TEST(FileServiceHello, FillsTheRecordFromTheDevice) {
  FileServiceOptions options;
  options.max_transfer_bytes = 65536;
  options.text0 = "an-overly-long-device-name-text";
  SimFileService device(options);
  DirectTransport t(device);
  fs::HelloRecord r;
  ASSERT_TRUE(fs::hello(t, r).ok());
  EXPECT_EQ(r.max_transfer_bytes, 65536u);
  // The 31-character text0 is cut to the 23 bytes a 24-byte field can keep before its zero.
  EXPECT_EQ(r.text0, "an-overly-long-device-n");  // 23 bytes kept
  EXPECT_EQ(r.text1, "sim");
}

}  // namespace
