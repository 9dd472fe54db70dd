// The simulated device's own strictness: requests it must refuse, what it stores, and the GET_INFO values
// that change after an install.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "device_library/direct_transport.h"
#include "file_service.h"
#include "platform/sim/sim_file_service.h"
#include "device_library/test_files.h"

namespace fs = orx::file_service;
using orx::sim::SimFileService;

namespace {

// Encodes a header with the given fields, with payload_length set from the payload, and appends
// the payload right after the header bytes.
std::vector<uint8_t> request_bytes(uint8_t opcode, uint32_t id, std::vector<uint8_t> payload = {}, uint8_t flags = 0,
                                   uint32_t offset = 0) {
  fs::Header h;
  h.opcode = opcode;
  h.request_id = id;
  h.flags = flags;
  h.offset = offset;
  h.payload_length = static_cast<uint32_t>(payload.size());
  const auto head = fs::encode_header(h);
  std::vector<uint8_t> out(head.size() + payload.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

// The digest is taken over `bytes`, which need not be what is later uploaded;
// DigestMismatchIsAVerificationFailure relies on that.
std::vector<uint8_t> begin_payload(uint32_t size, const std::vector<uint8_t>& bytes, uint8_t kind = fs::kFirmware,
                                   std::string name = "p.tar.gz") {
  fs::BeginRecord b;
  b.kind = kind;
  b.file_size = size;
  // SHA-256 digests are 32 bytes, which is what gets copied into the record.
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::copy(md, md + 32, b.sha256.begin());
  b.file_name = std::move(name);
  const auto rec = fs::encode_begin(b);
  return {rec.begin(), rec.end()};
}

// Sends one request and returns the device's status and message (status 0xFFFFFFFF: no answer).
std::pair<uint32_t, std::string> roundtrip(SimFileService& d, const std::vector<uint8_t>& req) {
  // One request in, then at most one response out. Each sentinel is returned before any parsing.
  d.receive(req);
  std::vector<uint8_t> resp;
  if (!d.send(resp, fs::kMaxResponseBytes, 0)) return {0xFFFFFFFF, ""};
  fs::Response r;
  const fs::Header h = fs::decode_header(resp);
  // parse_response is given the header's opcode with bit 7 cleared and its own request id; a
  // response that does not parse gives 0xFFFFFFFE.
  if (!fs::parse_response(resp, h.opcode & 0x7f, h.request_id, r).ok()) return {0xFFFFFFFE, ""};
  return {r.status, r.message};
}

// Every case gets a fresh device that has accepted BEGIN id 1 for 100 bytes, so the device expects
// id 2 at offset 0 next.
TEST(SimFileServiceDevice, RefusesRequestsOutOfOrderOrOutOfShape) {
  const std::vector<uint8_t> data(100, 7);
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> build;  // sent after a valid BEGIN of 100 bytes
    uint32_t status;
    const char* message;
  };
  const Case cases[] = {
      {"data with a skipped id", [&] { return request_bytes(fs::kUploadData, 3, data, 1, 0); }, 1,
       "unexpected request id 3, expected 2"},
      {"data at a wrong offset", [&] { return request_bytes(fs::kUploadData, 2, data, 1, 5); }, 1,
       "unexpected offset 5, expected 0"},
      {"data without flag 1", [&] { return request_bytes(fs::kUploadData, 2, data, 0, 0); }, 1,
       "malformed request header"},
      {"data beyond the announced size",
       [&] { return request_bytes(fs::kUploadData, 2, std::vector<uint8_t>(101), 1); }, 1,
       "data beyond the announced file size"},
      {"empty data", [&] { return request_bytes(fs::kUploadData, 2, {}, 1); }, 1, "empty data chunk"},
      {"finish before the data", [&] { return request_bytes(fs::kUploadFinish, 2); }, 4, "received 0 of 100 bytes"},
      {"finish with flag 2", [&] { return request_bytes(fs::kUploadFinish, 2, {}, 2); }, 1, "malformed request header"},
      {"hello with a payload", [&] { return request_bytes(fs::kHello, 1, {1}); }, 1, "HELLO takes no payload"},
      {"get_info with an offset", [&] { return request_bytes(fs::kGetInfo, 1, {}, 0, 4); }, 1,
       "malformed request header"},
      {"reserved header byte set",
       [&] {
         auto r = request_bytes(fs::kGetInfo, 1);
         // Sets byte 25 of the encoded header, which the case name calls reserved, to 1.
         r[25] = 1;
         return r;
       },
       1, "malformed request header"},
      {"unknown opcode", [&] { return request_bytes(9, 1); }, 1, "unknown opcode 9"},
      {"abort is never answered", [&] { return request_bytes(fs::kUploadAbort, 2); }, 0xFFFFFFFF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimFileService d;
    // BEGIN must be accepted with status 0, or the case's own expectation means nothing.
    ASSERT_EQ(roundtrip(d, request_bytes(fs::kUploadBegin, 1, begin_payload(100, data))).first, 0u);
    const auto [status, message] = roundtrip(d, c.build());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
  }
}

// Offsets into the 112-byte BEGIN record: 0 kind, 3 a reserved byte, 8 file size, and 48 to the
// end the file name.
TEST(SimFileServiceDevice, RefusesBadBeginRecords) {
  const std::vector<uint8_t> data(10, 1);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const char* message;
  };
  const Case cases[] = {
      {"kind 3", [](auto& p) { p[0] = 3; }, "unknown file kind 3"},
      {"reserved byte", [](auto& p) { p[3] = 1; }, "reserved bytes of UPLOAD_BEGIN are not zero"},
      {"size 0", [](auto& p) { fs::put_u32(&p[8], 0); }, "file size out of range"},
      {"size 256 MiB + 1", [](auto& p) { fs::put_u32(&p[8], 268'435'457); }, "file size out of range"},
      {"name not zero-ended", [](auto& p) { std::fill(p.begin() + 48, p.end(), 'a'); },
       "file name is empty or not zero-ended"},
      {"empty name", [](auto& p) { std::fill(p.begin() + 48, p.end(), 0); }, "file name is empty or not zero-ended"},
      {"short record", [](auto& p) { p.pop_back(); }, "UPLOAD_BEGIN record must be 112 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimFileService d;
    auto payload = begin_payload(10, data);
    c.mutate(payload);
    const auto [status, message] = roundtrip(d, request_bytes(fs::kUploadBegin, 1, payload));
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(message, c.message);
    // A refused BEGIN must not leave an upload open.
    EXPECT_FALSE(d.upload_in_progress());
  }
}

TEST(SimFileServiceDevice, DigestMismatchIsAVerificationFailure) {
  SimFileService d;
  const std::vector<uint8_t> data(10, 1);
  // BEGIN announces the digest of ten 2-bytes while the data sent is ten 1-bytes. FINISH is then
  // refused with status 4, quoting the received digest, and nothing is stored.
  ASSERT_EQ(roundtrip(d, request_bytes(fs::kUploadBegin, 1, begin_payload(10, std::vector<uint8_t>(10, 2)))).first, 0u);
  ASSERT_EQ(roundtrip(d, request_bytes(fs::kUploadData, 2, data, 1)).first, 0u);
  const auto [status, message] = roundtrip(d, request_bytes(fs::kUploadFinish, 3, {}, 1));
  EXPECT_EQ(status, 4u);
  EXPECT_EQ(message, "sha256 mismatch: received " + orx::sim::sha256_hex(data));
  EXPECT_TRUE(d.packages().empty());
}

TEST(SimFileServiceDevice, RequestsSplitAcrossTransfersAreReassembled) {
  SimFileService d;
  const auto req = request_bytes(fs::kGetInfo, 1);
  // Feeding one byte per receive shows the device buffers partial requests until a full one is in.
  for (uint8_t b : req) d.receive({&b, 1});
  std::vector<uint8_t> resp;
  ASSERT_TRUE(d.send(resp, fs::kMaxResponseBytes, 0));
  fs::Response r;
  ASSERT_TRUE(fs::parse_response(resp, fs::kGetInfo, 1, r).ok());
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), d.info_text());
}

TEST(SimFileServiceDevice, MalformedHeaderIsRefusedAndTheStreamResynchronises) {
  SimFileService d;
  auto bad = request_bytes(fs::kGetInfo, 1);
  bad[0] = 'Z';
  // After the refusal, the next valid request is parsed from its own first byte and answered with
  // status 0.
  EXPECT_EQ(roundtrip(d, bad), std::make_pair(1u, std::string("malformed request header")));
  EXPECT_EQ(roundtrip(d, request_bytes(fs::kGetInfo, 1)).first, 0u);
}

// Takes the text after "key=" up to the next newline, or to the end of the text when there is
// none. A missing key gives an empty string.
std::string info_value(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(SimFileServiceDevice, InstallsChangeTheInformationText) {
  orx::test::ScratchDir dir;
  // A real calibration package: a .tar.gz holding stereo_calib.ini among other files.
  const auto pkg = dir.path() / "pkg";
  std::filesystem::create_directories(pkg);
  const std::vector<uint8_t> ini = {'[', 'c', 'a', 'l', ']', '\n'};
  dir.write("pkg/stereo_calib.ini", ini);
  dir.write("pkg/manifest.json", {'{', '}'});
  const std::string tarball = (dir.path() / "calib.tar.gz").string();
  // Needs a `tar` command on the PATH; a non-zero exit fails the test here.
  ASSERT_EQ(std::system(("tar -C '" + dir.path().string() + "' -czf '" + tarball + "' pkg").c_str()), 0);
  const std::string firmware = dir.write("q218-fw-3.4.5.tar.gz", orx::test::random_bytes(3000));

  SimFileService d;
  const std::string before = d.info_text();
  orx::test::DirectTransport t(d);
  fs::UploadArgs args;
  args.kind = fs::kFirmware;
  args.path = firmware;
  ASSERT_TRUE(fs::upload(t, args).ok());
  std::string after = d.info_text();
  // The firmware version comes out as the file name without ".tar.gz". The calibration time must
  // stay as it was.
  EXPECT_EQ(info_value(after, "firmware_version"), "q218-fw-3.4.5");
  EXPECT_EQ(info_value(after, "calibration_mtime"), info_value(before, "calibration_mtime"));

  args.kind = fs::kCalibration;
  args.path = tarball;
  ASSERT_TRUE(fs::upload(t, args).ok());
  after = d.info_text();
  // Installing calibration moves the calibration time forward and records the digest of the
  // stereo_calib.ini inside the archive.
  EXPECT_GT(std::stoull(info_value(after, "calibration_mtime")), std::stoull(info_value(before, "calibration_mtime")));
  EXPECT_EQ(info_value(after, "calibration_ini_sha256"), orx::sim::sha256_hex(ini));

  // Finish flag 0 stores the package without installing it.
  args.finish_flag = 0;
  args.path = dir.write("other.tar.gz", {1, 2, 3});
  ASSERT_TRUE(fs::upload(t, args).ok());
  EXPECT_EQ(d.info_text(), after);
  EXPECT_EQ(d.packages().size(), 3u);
  EXPECT_EQ(d.packages().back().finish_flag, 0);
}

TEST(SimFileServiceDevice, CalibrationWithoutAnIniIsDigestedWhole) {
  const std::vector<uint8_t> junk = {1, 2, 3, 4};
  // An archive with no ini in it is digested as a whole.
  EXPECT_EQ(orx::sim::calibration_ini_digest(junk), orx::sim::sha256_hex(junk));
}

}  // namespace

namespace {

// Responses a connection has queued, parsed.
std::vector<std::pair<uint32_t, std::string>> drain(orx::sim::SimFileService::Connection& c) {
  // Pops queued responses until take_next reports none left. The due time it returns is ignored.
  std::vector<std::pair<uint32_t, std::string>> out;
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point due;
  while (c.take_next(bytes, due)) {
    fs::Response r;
    const fs::Header h = fs::decode_header(bytes);
    EXPECT_TRUE(fs::parse_response(bytes, h.opcode & 0x7f, h.request_id, r).ok());
    // Pairs each status with the response's data bytes, not its message;
    // ConnectionsDoNotMixTheirRequests compares these with the info text.
    out.emplace_back(r.status, std::string(r.data.begin(), r.data.end()));
  }
  return out;
}

TEST(SimFileServiceDevice, ConnectionsDoNotMixTheirRequests) {
  // Both connections share one device, so a query can see state the upload changes.
  auto device = std::make_shared<SimFileService>();
  const std::string info_before = device->info_text();
  SimFileService::Connection upload(device), query(device);
  const std::vector<uint8_t> data(1000, 3);
  upload.receive(request_bytes(fs::kUploadBegin, 1, begin_payload(1000, data)));
  const auto chunk = request_bytes(fs::kUploadData, 2, data, 1);
  // Half a request on one connection, a whole one on the other, then the rest of the first.
  upload.receive(std::span(chunk).first(500));
  query.receive(request_bytes(fs::kGetInfo, 1));
  upload.receive(std::span(chunk).subspan(500));
  upload.receive(request_bytes(fs::kUploadFinish, 3, {}, 1));
  const auto q = drain(query);
  ASSERT_EQ(q.size(), 1u);
  // The query is answered while the upload is still unfinished, so it sees the info text from
  // before.
  EXPECT_EQ(q[0].second, info_before);
  const auto u = drain(upload);
  // BEGIN, DATA and FINISH each get status 0, and the stored firmware bytes match what was sent.
  ASSERT_EQ(u.size(), 3u);
  for (const auto& [status, _] : u) EXPECT_EQ(status, 0u);
  EXPECT_EQ(device->last_package(fs::kFirmware)->bytes, data);
}

}  // namespace
