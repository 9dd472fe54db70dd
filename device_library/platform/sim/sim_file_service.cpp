// The simulated camera's file service. The device checks every request as strictly as the real one may
// (header fields, request ids, offsets, sizes, the digest of the received bytes), so host-side mistakes show up
// in tests as the device's refusals rather than passing silently.
#include "sim_file_service.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

#include "../../file_service_protocol.h"

namespace orx::sim {
namespace fs = orx::file_service;

namespace {

// Lets `unique_ptr` release the OpenSSL digest context with its own free function.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Two lowercase digits per byte, high nibble first; for example, 0xA3 becomes "a3".
std::string to_hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// True for an empty span as well.
bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Every kind other than firmware is named calibration.
std::string kind_name(uint8_t kind) {
  return kind == fs::kFirmware ? "firmware" : "calibration";
}

// The simulated firmware takes its version from the package's name ("q218-fw-2.1.0.tar.gz" -> "q218-fw-2.1.0"),
// so a test and a person at the tool both see which package the camera now runs.
std::string version_from_name(const std::string& name, const std::string& sha_hex) {
  // Only a trailing ".tar.gz" is removed, so "pkg.zip" stays "pkg.zip". A name that is empty or
  // exactly ".tar.gz" falls back to the first 12 hex digits of the digest.
  std::string stem = name;
  static constexpr std::string_view kSuffix = ".tar.gz";
  if (stem.size() >= kSuffix.size() && stem.compare(stem.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    stem.resize(stem.size() - kSuffix.size());
  }
  return stem.empty() ? "sha256-" + sha_hex.substr(0, 12) : stem;
}

}  // namespace

// Holds one upload in flight. `last_id` starts at 1 because BEGIN must use id 1, so the first DATA
// must carry id 2. The digest is fed chunk by chunk, and `bytes` is filled only when package bytes
// are retained.
struct SimFileService::Session {
  uint8_t kind = 0;
  uint32_t size = 0;
  std::array<uint8_t, 32> expected{};
  std::string name;
  uint32_t last_id = 1;
  uint64_t received = 0;
  std::vector<uint8_t> bytes;
  DigestPtr digest{EVP_MD_CTX_new()};
};

// One-shot SHA-256 of the whole span, as 64 hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes) {
  uint8_t md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, 32);
}

// Opens the package as an in-memory gzip tar and hashes the first regular file named
// stereo_calib.ini in any directory. If the archive cannot be opened, has no such entry, or fails
// while reading it, the digest of the whole package is returned instead.
std::string calibration_ini_digest(std::span<const uint8_t> package) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
      const char* path = archive_entry_pathname(entry);
      const std::string_view p = path ? path : "";
      // Takes the base name after the last '/', so "calib/stereo_calib.ini" matches.
      const std::string_view base =
          p.substr(p.find_last_of('/') == std::string_view::npos ? 0 : p.find_last_of('/') + 1);
      if (base != "stereo_calib.ini" || archive_entry_filetype(entry) != AE_IFREG) continue;
      std::vector<uint8_t> ini;
      uint8_t buf[16384];
      la_ssize_t n;
      while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) ini.insert(ini.end(), buf, buf + n);
      // A zero return means the entry was read to its end without error.
      if (n == 0) return sha256_hex(ini);
      break;
    }
  }
  return sha256_hex(package);
}

// An empty ini digest is replaced by the digest of no bytes, so the info text always carries one.
// The hit counters run parallel to the faults, one per fault.
SimFileService::SimFileService(FileServiceOptions options) : options_(std::move(options)) {
  if (options_.calibration_ini_sha256.empty()) options_.calibration_ini_sha256 = sha256_hex({});
  fault_hits_.assign(options_.faults.size(), 0);
}

SimFileService::~SimFileService() = default;

// Appends a zero counter alongside the fault, keeping both vectors the same length.
void SimFileService::add_fault(FileServiceFault fault) {
  std::lock_guard lock(mutex_);
  options_.faults.push_back(std::move(fault));
  fault_hits_.push_back(0);
}

void SimFileService::clear_faults() {
  std::lock_guard lock(mutex_);
  options_.faults.clear();
  fault_hits_.clear();
}

// A present text replaces the generated info; nullopt brings the generated text back.
void SimFileService::set_info_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  options_.info_text = std::move(text);
}

std::string SimFileService::info_text() const {
  std::lock_guard lock(mutex_);
  return info_text_locked();
}

// The caller must hold `mutex_`. The generated text is key=value lines, each ending in a newline.
std::string SimFileService::info_text_locked() const {
  if (options_.info_text) return *options_.info_text;
  return "serial=" + options_.serial + "\nfirmware_version=" + options_.firmware_version +
         "\ncalibration_mtime=" + std::to_string(options_.calibration_mtime) +
         "\ncalibration_ini_sha256=" + options_.calibration_ini_sha256 + "\n";
}

// Returns a copy, so the caller can read it after the lock is released.
std::vector<ObservedRequest> SimFileService::requests() const {
  std::lock_guard lock(mutex_);
  return observed_;
}

void SimFileService::clear_requests() {
  std::lock_guard lock(mutex_);
  observed_.clear();
}

std::vector<StoredPackage> SimFileService::packages() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

// Searches from the newest package, so the latest one of that kind wins.
std::optional<StoredPackage> SimFileService::last_package(uint8_t kind) const {
  std::lock_guard lock(mutex_);
  for (auto it = stored_.rbegin(); it != stored_.rend(); ++it) {
    if (it->kind == kind) return *it;
  }
  return std::nullopt;
}

// Set by an accepted BEGIN; cleared by FINISH past its id check, by ABORT, or replaced by a new
// BEGIN.
bool SimFileService::upload_in_progress() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

// Uses the device's own stream. Connections keep separate streams but share the session, faults
// and stored packages under the same mutex.
void SimFileService::receive(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  receive_locked(stream_, bytes);
}

void SimFileService::Connection::receive(std::span<const uint8_t> bytes) {
  std::lock_guard lock(device_->mutex_);
  device_->receive_locked(stream_, bytes);
}

// Does not wait: it hands over the head response even if its `ready_at` is still ahead, and
// returns that time in `due` for the caller to honour.
bool SimFileService::Connection::take_next(std::vector<uint8_t>& out, std::chrono::steady_clock::time_point& due) {
  std::lock_guard lock(device_->mutex_);
  if (stream_.outbox.empty()) return false;
  out = std::move(stream_.outbox.front().bytes);
  due = stream_.outbox.front().ready_at;
  stream_.outbox.pop_front();
  return true;
}

// Drops any leftover bytes of an oversized payload first, then handles every complete request
// buffered so far. A partial request stays in the inbox for the next call. Consumed bytes are
// counted in `used` and erased once at the end.
void SimFileService::receive_locked(Stream& st, std::span<const uint8_t> bytes) {
  if (st.discard > 0) {
    const uint64_t skip = std::min<uint64_t>(st.discard, bytes.size());
    st.discard -= skip;
    bytes = bytes.subspan(skip);
  }
  st.inbox.insert(st.inbox.end(), bytes.begin(), bytes.end());
  size_t used = 0;
  while (st.inbox.size() - used >= fs::kHeaderSize) {
    const std::span<const uint8_t> head(st.inbox.data() + used, fs::kHeaderSize);
    const fs::Header h = fs::decode_header(head);
    // The refusal echoes whatever opcode and id the bad header decoded to.
    if (h.magic != fs::kMagic || h.version != fs::kVersion) {
      // Without a trustworthy length there is no way to find the next request: refuse and drop everything.
      st.outbox.push_back({fs::encode_response(h.opcode, h.request_id, 1, "malformed request header"),
                           std::chrono::steady_clock::now()});
      ready_.notify_all();
      used = st.inbox.size();
      break;
    }
    // Answered at once, and the payload is skipped across calls. For example, if 40 of its bytes
    // are buffered, those 40 are skipped now and the remaining payload_length - 40 are discarded
    // as they arrive.
    if (h.payload_length > fs::kMaxRequestPayload) {
      st.outbox.push_back({fs::encode_response(h.opcode, h.request_id, 1, "request payload too large"),
                           std::chrono::steady_clock::now()});
      ready_.notify_all();
      const uint64_t have = st.inbox.size() - used - fs::kHeaderSize;
      const uint64_t skip = std::min<uint64_t>(have, h.payload_length);
      st.discard = h.payload_length - skip;
      used += fs::kHeaderSize + skip;
      continue;
    }
    // Waits for the whole payload before handling.
    if (st.inbox.size() - used < fs::kHeaderSize + h.payload_length) break;
    handle_locked(st, head, std::span<const uint8_t>(st.inbox.data() + used + fs::kHeaderSize, h.payload_length));
    used += fs::kHeaderSize + h.payload_length;
  }
  st.inbox.erase(st.inbox.begin(), st.inbox.begin() + static_cast<std::ptrdiff_t>(used));
}

// Waits up to `timeout_ms` for the head response to become ready; a zero timeout checks once. Only
// the head is considered, so a delayed response holds back the ones behind it. Bytes beyond
// `capacity` are dropped, not kept for a later call. The wait ends at the earlier of the deadline
// and the head's ready time, or at a notify.
bool SimFileService::send(std::vector<uint8_t>& out, size_t capacity, uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!stream_.outbox.empty() && stream_.outbox.front().ready_at <= now) {
      out = std::move(stream_.outbox.front().bytes);
      stream_.outbox.pop_front();
      if (out.size() > capacity) out.resize(capacity);
      return true;
    }
    if (now >= deadline) return false;
    const auto wake = stream_.outbox.empty() ? deadline : std::min(deadline, stream_.outbox.front().ready_at);
    ready_.wait_until(lock, wake);
  }
}

// Every complete, well-framed request is recorded, including ones it then rejects. Each fault
// whose opcode matches, or whose opcode is 0, counts the request until one fires; later faults do
// not count it. For example, after = 2 and times = 1 fires on the third matching request (hit 3)
// but not the fourth (4 - 2 > 1). A negative `times` fires forever.
void SimFileService::handle_locked(Stream& st, std::span<const uint8_t> head, std::span<const uint8_t> payload) {
  const fs::Header h = fs::decode_header(head);
  observed_.push_back({h.opcode, h.flags, h.request_id, h.payload_length, h.offset});

  const FileServiceFault* fault = nullptr;
  for (size_t i = 0; i < options_.faults.size(); ++i) {
    const FileServiceFault& f = options_.faults[i];
    if (f.opcode != 0 && f.opcode != h.opcode) continue;
    const int hit = ++fault_hits_[i];
    if (hit > f.after && (f.times < 0 || hit - f.after <= f.times)) {
      fault = &f;
      break;
    }
  }

  std::vector<uint8_t> response;
  // A status fault replaces the answer outright, so the header checks and session changes are
  // skipped.
  if (fault && fault->kind == FileServiceFault::Kind::status) {
    response = fs::encode_response(h.opcode, h.request_id, fault->status, fault->message);
  } else {
    // Header fields the host must leave zero, and flags that only some requests may carry.
    const bool flags_ok = h.opcode == fs::kUploadData     ? h.flags == 1
                          : h.opcode == fs::kUploadFinish ? h.flags <= 1
                                                          : h.flags == 0;
    const bool offset_ok = h.opcode == fs::kUploadData || h.offset == 0;
    if (h.reserved0 != 0 || !all_zero(h.reserved1) || !flags_ok || !offset_ok) {
      response = fs::encode_response(h.opcode, h.request_id, 1, "malformed request header");
    } else {
      response = answer_locked(h, payload);
    }
  }
  // ABORT answers with an empty response, so nothing is queued.
  if (response.empty()) return;  // UPLOAD_ABORT is never answered

  // Every other fault alters an answer already built, so any state change from `answer_locked`,
  // such as a stored package, has already happened.
  auto ready_at = std::chrono::steady_clock::now();
  if (fault) {
    using K = FileServiceFault::Kind;
    switch (fault->kind) {
      case K::bad_magic:
        response[0] = 'X';
        break;
      case K::bad_version:
        response[4] = 2;
        break;
      case K::missing_response_bit:
        response[5] &= 0x7f;
        break;
      case K::wrong_request_id:
        fs::put_u32(&response[8], h.request_id + 1);
        break;
      case K::short_payload_length:
        fs::put_u32(&response[12], 99);
        break;
      case K::short_response:
        response.resize(std::min(fault->cut_to, response.size()));
        break;
      // Keeps the header, the status block and `cut_to` data bytes, and rewrites the length to
      // match. A response already that short is left as it is.
      case K::short_data: {
        const size_t keep = fs::kHeaderSize + fs::kStatusBlockSize + fault->cut_to;
        if (keep < response.size()) {
          response.resize(keep);
          fs::put_u32(&response[12], static_cast<uint32_t>(keep - fs::kHeaderSize));
        }
        break;
      }
      case K::delay:
        ready_at += std::chrono::milliseconds(fault->delay_ms);
        break;
      // The request has already been handled; only its reply is withheld.
      case K::no_response:
        return;
      case K::status:
        break;
    }
  }
  st.outbox.push_back({std::move(response), ready_at});
  ready_.notify_all();
}

// Checks run in the order shown, and the first failure answers with status 1. FINISH answers size
// and digest mismatches with status 4.
std::vector<uint8_t> SimFileService::answer_locked(const file_service::Header& h, std::span<const uint8_t> payload) {
  const uint8_t op = h.opcode;
  const uint32_t id = h.request_id;
  const uint32_t offset = h.offset;
  const uint8_t flags = h.flags;
  auto reject = [&](const std::string& why) { return fs::encode_response(op, id, 1, why); };
  switch (op) {
    case fs::kHello: {
      if (!payload.empty()) return reject("HELLO takes no payload");
      fs::HelloRecord r{options_.value0, options_.max_transfer_bytes, options_.text0, options_.value1, options_.text1};
      const auto data = fs::encode_hello(r);
      return fs::encode_response(op, id, 0, "", data);
    }
    case fs::kUploadBegin: {
      // BEGIN is accepted only with id 1; an existing session is then replaced.
      if (payload.size() != fs::kBeginRecordSize) return reject("UPLOAD_BEGIN record must be 112 bytes");
      if (id != 1) return reject("UPLOAD_BEGIN must use request id 1");
      const fs::BeginRecord b = fs::decode_begin(payload);
      if (b.kind != fs::kFirmware && b.kind != fs::kCalibration) {
        return reject("unknown file kind " + std::to_string(b.kind));
      }
      // Record bytes 1 to 7 and 12 to 15 are reserved.
      if (!all_zero(payload.subspan(1, 7)) || !all_zero(payload.subspan(12, 4))) {
        return reject("reserved bytes of UPLOAD_BEGIN are not zero");
      }
      if (b.file_size == 0 || b.file_size > fs::kMaxUploadBytes) return reject("file size out of range");
      const auto name_field = payload.subspan(48, fs::kBeginNameField);
      const auto nul = std::find(name_field.begin(), name_field.end(), uint8_t{0});
      // The name needs a zero byte inside its field, and every byte after that zero must also be
      // zero.
      if (b.file_name.empty() || nul == name_field.end() || !all_zero({nul, name_field.end()})) {
        return reject("file name is empty or not zero-ended");
      }
      // A new BEGIN replaces an unfinished upload: a host that died mid-upload must not lock the device.
      session_ = std::make_unique<Session>();
      session_->kind = b.kind;
      session_->size = b.file_size;
      session_->expected = b.sha256;
      session_->name = b.file_name;
      if (options_.retain_package_bytes) session_->bytes.reserve(b.file_size);
      EVP_DigestInit_ex(session_->digest.get(), EVP_sha256(), nullptr);
      return fs::encode_response(op, id, 0, "");
    }
    case fs::kUploadData: {
      if (!session_) return reject("no upload in progress");
      Session& s = *session_;
      // Ids and offsets must follow on exactly: BEGIN id 1, then DATA id 2 at offset 0 with 500
      // bytes, then DATA id 3 at offset 500. A rejection leaves the session unchanged, so the
      // correct chunk can still follow.
      if (id != s.last_id + 1) {
        return reject("unexpected request id " + std::to_string(id) + ", expected " + std::to_string(s.last_id + 1));
      }
      if (offset != s.received) {
        return reject("unexpected offset " + std::to_string(offset) + ", expected " + std::to_string(s.received));
      }
      if (payload.empty()) return reject("empty data chunk");
      if (payload.size() > fs::chunk_size_for(options_.max_transfer_bytes)) {
        return reject("chunk larger than max_transfer_bytes");
      }
      if (s.received + payload.size() > s.size) return reject("data beyond the announced file size");
      EVP_DigestUpdate(s.digest.get(), payload.data(), payload.size());
      if (options_.retain_package_bytes) s.bytes.insert(s.bytes.end(), payload.begin(), payload.end());
      s.last_id = id;
      s.received += payload.size();
      return fs::encode_response(op, id, 0, "");
    }
    case fs::kUploadFinish: {
      if (!session_) return reject("no upload in progress");
      if (!payload.empty()) return reject("UPLOAD_FINISH takes no payload");
      if (id != session_->last_id + 1) {
        return reject("unexpected request id " + std::to_string(id) + ", expected " +
                      std::to_string(session_->last_id + 1));
      }
      // The session is taken before the size and digest checks, so a FINISH that gets this far
      // ends the upload even when it fails; retrying needs a new BEGIN.
      std::unique_ptr<Session> s = std::move(session_);
      if (s->received != s->size) {
        return fs::encode_response(
            op, id, 4, "received " + std::to_string(s->received) + " of " + std::to_string(s->size) + " bytes");
      }
      uint8_t md[32];
      unsigned int len = 0;
      EVP_DigestFinal_ex(s->digest.get(), md, &len);
      StoredPackage p;
      p.kind = s->kind;
      p.name = s->name;
      p.size = s->size;
      p.sha256_hex = to_hex(md, 32);
      p.finish_flag = flags;
      p.bytes = std::move(s->bytes);
      // Only a matching digest stores the package. Flags 1 also installs it.
      if (!std::equal(s->expected.begin(), s->expected.end(), md)) {
        return fs::encode_response(op, id, 4, "sha256 mismatch: received " + p.sha256_hex);
      }
      if (flags == 1) install_locked(p);
      const std::string message = (flags == 1 ? "installed " : "stored ") + kind_name(p.kind) + " " + p.name;
      stored_.push_back(std::move(p));
      return fs::encode_response(op, id, 0, message);
    }
    // Drops any session, or none, and yields no reply.
    case fs::kUploadAbort:
      session_.reset();
      return {};
    case fs::kGetInfo: {
      if (!payload.empty()) return reject("GET_INFO takes no payload");
      std::string text = info_text_locked();
      // Text longer than one response can carry is cut.
      if (text.size() > fs::kMaxResponseData) text.resize(fs::kMaxResponseData);
      return fs::encode_response(op, id, 0, "",
                                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    default:
      break;
  }
  return reject("unknown opcode " + std::to_string(op));
}

// Firmware changes only the reported version; calibration updates the mtime and the ini digest.
void SimFileService::install_locked(const StoredPackage& p) {
  if (p.kind == fs::kFirmware) {
    options_.firmware_version = version_from_name(p.name, p.sha256_hex);
    return;
  }
  // The time only moves forward, so a reader always sees a change after an install, even within one second.
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  // For example, a stored mtime of 1000 read again at time 1000 becomes 1001.
  options_.calibration_mtime = std::max(now, options_.calibration_mtime + 1);
  // A non-empty package whose bytes were not retained uses the package digest. Otherwise the ini
  // digest is taken from the retained bytes.
  options_.calibration_ini_sha256 = p.bytes.empty() && p.size > 0 ? p.sha256_hex : calibration_ini_digest(p.bytes);
}

}  // namespace orx::sim
