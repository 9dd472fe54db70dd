// HELLO, generic requests and uploads over the camera's file service. Every exchange writes a header (and a
// payload as a separate write), then reads one response; any failure ends the exchange with its own text.
#include "file_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace orx::file_service {
namespace {

Outcome send_request(FileServiceTransport& t, const Header& header, const uint8_t* payload, uint64_t length,
                     uint32_t header_timeout, uint32_t payload_timeout) {
  const auto bytes = encode_header(header);
  Outcome out = t.write(bytes.data(), bytes.size(), header_timeout);
  if (!out.ok() || length == 0) return out;
  return t.write(payload, length, payload_timeout);
}

Header request_header(uint8_t opcode, uint32_t id, uint32_t payload_length, uint8_t flags = 0, uint32_t offset = 0) {
  Header h;
  h.opcode = opcode;
  h.request_id = id;
  h.payload_length = payload_length;
  h.flags = flags;
  h.offset = offset;
  return h;
}

// An owned descriptor of the package file.
class LocalFile {
 public:
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens only regular files: a directory opens fine with open(2) on Linux and would then fail every read, and
  // a FIFO would block the upload forever.
  bool open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = static_cast<uint64_t>(st.st_size);
    const int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }
  uint64_t size() const { return size_; }
  bool rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }
  // Reads until `length` bytes or the end of the file; -1 on a read error (errno kept).
  int64_t read_full(uint8_t* buf, size_t length) {
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::read(fd_, buf + got, length - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

std::string short_read_text(const std::string& path, int64_t got, int saved_errno, uint64_t at, uint64_t size) {
  if (got < 0) return "cannot read " + path + ": " + std::strerror(saved_errno);
  return "cannot read " + path + ": the file ended at byte " + std::to_string(at + static_cast<uint64_t>(got)) +
         " of " + std::to_string(size) + " (it changed during the upload)";
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Outcome read_response(FileServiceTransport& t, uint8_t opcode, uint32_t id, uint32_t timeout_ms, Response& out) {
  std::array<uint8_t, kMaxResponseBytes> buf;
  uint64_t received = 0;
  Outcome r = t.read(buf.data(), buf.size(), received, timeout_ms);
  if (!r.ok()) return r;
  r = parse_response(std::span<const uint8_t>(buf.data(), std::min<uint64_t>(received, buf.size())), opcode, id, out);
  if (!r.ok()) return r;
  return status_to_outcome(out.status, out.message);
}

Outcome hello(FileServiceTransport& t, HelloRecord& out, const Timeouts& to) {
  Outcome r = send_request(t, request_header(kHello, 1, 0), nullptr, 0, to.header_write, to.payload_write);
  if (!r.ok()) return r;
  Response resp;
  r = read_response(t, kHello, 1, to.hello_response, resp);
  if (!r.ok()) return r;
  if (resp.data.size() < kHelloDataSize) return Outcome::failure(Code::protocol_error, "HELLO response too short");
  out = decode_hello(resp.data);
  return r;
}

Outcome request(FileServiceTransport& t, uint8_t opcode, const uint8_t* payload, uint64_t payload_length,
                uint8_t* response, uint64_t capacity, uint64_t* response_length, const Timeouts& to) {
  if (response_length) *response_length = 0;
  Outcome r = send_request(t, request_header(opcode, 1, static_cast<uint32_t>(payload_length)), payload, payload_length,
                           to.header_write, to.payload_write);
  if (!r.ok()) return r;
  Response resp;
  r = read_response(t, opcode, 1, to.request_response, resp);
  if (!r.ok()) return r;
  const uint64_t n = resp.data.size();
  if (response && capacity > 0) std::memcpy(response, resp.data.data(), std::min(n, capacity));
  if (response_length) *response_length = n;
  if (n > capacity) return Outcome::failure(Code::invalid_argument, "response truncated: buffer too small");
  return r;
}

Outcome upload(FileServiceTransport& t, const UploadArgs& a, const Timeouts& to) {
  if (a.message && a.message_capacity > 0) a.message[0] = '\0';
  LocalFile file;
  if (!file.open(a.path)) return Outcome::failure(Code::invalid_argument, "cannot open " + a.path);
  const uint64_t size = file.size();
  if (size == 0 || size > kMaxUploadBytes) {
    return Outcome::failure(Code::invalid_argument, "file is empty or larger than 256 MiB");
  }

  // One buffer serves the digest pass and the data pass.
  std::vector<uint8_t> buffer(kMaxChunkBytes);
  std::array<uint8_t, 32> digest{};
  {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      return Outcome::failure(Code::internal_error, "SHA-256 is not available");
    }
    // The digest covers exactly the bytes the data pass will send; a file that shrinks meanwhile fails here
    // rather than after the device has been told a size it will never receive.
    uint64_t done = 0;
    while (done < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, buffer.size()));
      const int64_t got = file.read_full(buffer.data(), want);
      if (got != static_cast<int64_t>(want)) {
        return Outcome::failure(Code::io_error, short_read_text(a.path, got, errno, done, size));
      }
      EVP_DigestUpdate(ctx.get(), buffer.data(), want);
      done += want;
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  }
  if (!file.rewind()) return Outcome::failure(Code::io_error, "cannot read " + a.path + ": " + std::strerror(errno));

  HelloRecord info;
  Outcome r = hello(t, info, to);
  if (!r.ok()) return r;
  const uint32_t chunk = chunk_size_for(info.max_transfer_bytes);

  BeginRecord begin;
  begin.kind = a.kind;
  begin.file_size = static_cast<uint32_t>(size);
  begin.sha256 = digest;
  begin.file_name = std::filesystem::path(a.path).filename().string();
  const auto record = encode_begin(begin);
  r = send_request(t, request_header(kUploadBegin, 1, kBeginRecordSize), record.data(), record.size(), to.header_write,
                   to.payload_write);
  if (!r.ok()) return r;
  Response resp;
  r = read_response(t, kUploadBegin, 1, to.begin_response, resp);
  if (!r.ok()) return r;

  if (a.progress) a.progress(0, size, a.user);

  uint32_t id = 1;
  uint64_t sent = 0;
  while (sent < size) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(size - sent, chunk));
    ++id;
    const int64_t got = file.read_full(buffer.data(), length);
    if (got != static_cast<int64_t>(length)) {
      const int saved_errno = errno;
      const auto abort = encode_header(request_header(kUploadAbort, id, 0));
      (void)t.write(abort.data(), abort.size(), to.abort_write);
      return Outcome::failure(Code::io_error, short_read_text(a.path, got, saved_errno, sent, size));
    }
    r = send_request(t, request_header(kUploadData, id, length, 1, static_cast<uint32_t>(sent)), buffer.data(), length,
                     to.header_write, to.data_write);
    if (!r.ok()) return r;
    r = read_response(t, kUploadData, id, to.data_response, resp);
    if (!r.ok()) return r;
    sent += length;
    if (a.progress) a.progress(sent, size, a.user);
  }

  ++id;
  r = send_request(t, request_header(kUploadFinish, id, 0, a.finish_flag), nullptr, 0, to.header_write,
                   to.payload_write);
  if (!r.ok()) return r;
  resp = Response{};
  r = read_response(t, kUploadFinish, id, to.finish_response, resp);
  // The device's final text reaches the caller whatever its status, but only when the response itself was
  // well formed (a malformed one carries no message worth showing).
  if (a.message && a.message_capacity > 0) {
    const size_t n = std::min(a.message_capacity - 1, resp.message.size());
    std::memcpy(a.message, resp.message.data(), n);
    a.message[n] = '\0';
  }
  return r;
}

}  // namespace orx::file_service
