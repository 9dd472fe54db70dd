// The simulated camera's end of the "ORXB" file service: a stateful device that takes the host's bulk OUT
// transfers, parses each request strictly (ids, offsets, sizes, SHA-256 of what it received), stores uploaded
// firmware and calibration packages, answers GET_INFO, and can be told to misbehave in every way the host handles.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orx::file_service {
struct Header;
}

namespace orx::sim {

// One injected misbehaviour. It applies to requests with `opcode` (0: any), skips the first `after` of them and
// then fires `times` times (-1: for ever).
struct FileServiceFault {
  enum class Kind {
    status,                // answer `status` with `message` instead of handling the request
    bad_magic,             // response header magic is not "ORXB"
    bad_version,           // response header version is 2
    missing_response_bit,  // opcode byte without bit 7
    wrong_request_id,      // request id plus one
    short_payload_length,  // payload_length 99
    short_response,        // only the first `cut_to` bytes of the response arrive
    short_data,            // a consistent response whose data is cut to `cut_to` bytes
    delay,                 // the response arrives `delay_ms` late
    no_response,           // the request is handled but never answered
  };
  Kind kind = Kind::status;
  uint8_t opcode = 0;
  int after = 0;
  int times = -1;
  uint32_t status = 0;
  std::string message;
  size_t cut_to = 0;
  uint32_t delay_ms = 0;
};

struct FileServiceOptions {
  std::string serial = "ORX0000000000000001";
  uint32_t value0 = 1;
  uint32_t max_transfer_bytes = 1u << 20;
  std::string text0 = "q218-file-service";
  uint32_t value1 = 1;
  std::string text1 = "sim";
  std::string firmware_version = "1.0.0";
  uint64_t calibration_mtime = 1'700'000'000;
  std::string calibration_ini_sha256;    // empty: the digest of an empty INI
  std::optional<std::string> info_text;  // replaces the GET_INFO text when set
  bool retain_package_bytes = true;      // false keeps only sizes and digests (huge test uploads)
  std::vector<FileServiceFault> faults;
};

struct StoredPackage {
  uint8_t kind = 0;
  std::string name;
  uint64_t size = 0;
  std::string sha256_hex;  // of the bytes the device received
  uint8_t finish_flag = 0;
  std::vector<uint8_t> bytes;
};

// A request as the device parsed it, for tests that check what went over the wire.
struct ObservedRequest {
  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint32_t request_id = 0;
  uint32_t payload_length = 0;
  uint32_t offset = 0;
};

class SimFileService {
 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point ready_at;
  };
  // The framing of one host connection: bytes of a request not yet complete, responses not yet taken.
  struct Stream {
    std::vector<uint8_t> inbox;
    uint64_t discard = 0;  // payload bytes of a refused oversized request still to be skipped
    std::deque<Pending> outbox;
  };

 public:
  // One opened interface of the camera. Requests of different connections never mix, while all of them
  // share the device's state (the upload in progress, stored packages, the information text).
  class Connection {
   public:
    explicit Connection(std::shared_ptr<SimFileService> device) : device_(std::move(device)) {}
    void receive(std::span<const uint8_t> bytes);
    // The next response whatever its delay, with the time it is due. False when none is queued.
    bool take_next(std::vector<uint8_t>& out, std::chrono::steady_clock::time_point& due);

   private:
    std::shared_ptr<SimFileService> device_;
    Stream stream_;
  };

  explicit SimFileService(FileServiceOptions options = {});
  ~SimFileService();
  SimFileService(const SimFileService&) = delete;
  SimFileService& operator=(const SimFileService&) = delete;

  // A single built-in connection, for tests that drive the device directly.
  // The host's bulk OUT transfer. Requests may span several transfers; each complete one is handled at once.
  void receive(std::span<const uint8_t> bytes);
  // The host's bulk IN transfer: waits up to `timeout_ms` for the next response and gives at most `capacity`
  // bytes of it. False when nothing arrived in time (the response, if late, stays queued).
  bool send(std::vector<uint8_t>& out, size_t capacity, uint32_t timeout_ms);

  void add_fault(FileServiceFault fault);
  void clear_faults();
  void set_info_text(std::optional<std::string> text);

  std::string info_text() const;
  std::vector<ObservedRequest> requests() const;
  void clear_requests();
  std::vector<StoredPackage> packages() const;
  std::optional<StoredPackage> last_package(uint8_t kind) const;
  bool upload_in_progress() const;

 private:
  struct Session;

  void receive_locked(Stream& stream, std::span<const uint8_t> bytes);
  void handle_locked(Stream& stream, std::span<const uint8_t> header, std::span<const uint8_t> payload);
  std::vector<uint8_t> answer_locked(const file_service::Header& header, std::span<const uint8_t> payload);
  void install_locked(const StoredPackage& package);
  std::string info_text_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  FileServiceOptions options_;
  Stream stream_;
  std::vector<ObservedRequest> observed_;
  std::vector<StoredPackage> stored_;
  std::vector<int> fault_hits_;
  std::unique_ptr<Session> session_;
};

// SHA-256 of `bytes` as lower-case hexadecimal digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

// The digest the device reports for a calibration package: that of the stereo_calib.ini inside the .tar.gz,
// or of the whole package when it holds none.
std::string calibration_ini_digest(std::span<const uint8_t> package);

class SimCamera;

// The file-service device of an attached simulated camera, created on first use and kept while that camera
// stays attached. Tests reach it to inject faults and to inspect what the camera stored.
std::shared_ptr<SimFileService> file_service_of(const std::shared_ptr<SimCamera>& camera);

// The bytes of the calibration package last installed on this camera over its file service, if any (and if
// the device kept the bytes).
std::optional<std::vector<uint8_t>> installed_calibration_archive(const std::shared_ptr<SimCamera>& camera);

}  // namespace orx::sim
