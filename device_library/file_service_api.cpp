// The flat file-service functions: argument checks with their texts, one transport per call, and the
// outcome of the exchange turned into a status and the thread's last error.
#include <cstring>
#include <memory>
#include <string>

#include "backend.h"
#include "device_record.h"
#include "file_service.h"
#include "file_service_transport.h"
#include "flat_interface.h"
#include "orx.h"

namespace fs = orx::file_service;

// These checks pin seven library codes to the flat status numbers they must equal, because finish
// and with_transport's callers turn a Code into an orx_status by a plain cast; renumbering either
// enum then stops the build instead of mislabelling a failure.
static_assert(static_cast<orx_status>(fs::Code::ok) == ORX_STATUS_OK);
static_assert(static_cast<orx_status>(fs::Code::invalid_argument) == ORX_STATUS_INVALID_ARGUMENT);
static_assert(static_cast<orx_status>(fs::Code::unsupported) == ORX_STATUS_UNSUPPORTED);
static_assert(static_cast<orx_status>(fs::Code::busy) == ORX_STATUS_BUSY);
static_assert(static_cast<orx_status>(fs::Code::io_error) == ORX_STATUS_IO_ERROR);
static_assert(static_cast<orx_status>(fs::Code::protocol_error) == ORX_STATUS_PROTOCOL_ERROR);
static_assert(static_cast<orx_status>(fs::Code::internal_error) == ORX_STATUS_INTERNAL_ERROR);

namespace {

// The cast of outcome.code is valid only because of the static_asserts above. An empty failure
// text is replaced, so the thread's last error is never blank.
orx_status finish(const fs::Outcome& outcome) {
  if (outcome.ok()) return ORX_STATUS_OK;
  // Every failure leaves its own text, so a caller never reads an older message as the reason.
  return orx::fail(static_cast<orx_status>(outcome.code),
                   outcome.message.empty() ? std::string("file service failed without a reason") : outcome.message);
}

// Opens the camera's transport and runs `exchange` on it; the transport is closed when this returns.
template <typename Exchange>
orx_status with_transport(const orx_device* device, Exchange&& exchange) {
  // The transport is chosen by the record's serial; when it cannot be opened, the opener's reason
  // collected in error becomes the UNSUPPORTED text, and the exchange never runs.
  std::string error;
  std::unique_ptr<orx::FileServiceTransport> transport = orx::open_winusb_transport(device->record.info.serial, error);
  if (!transport) return orx::fail(ORX_STATUS_UNSUPPORTED, error);
  return finish(exchange(*transport));
}

}  // namespace

extern "C" {

ORX_API orx_status orx_device_get_file_service_info(const orx_device* device, orx_file_service_info* out_info) {
  return orx::guarded_call([&] {
    // The output record is checked before any transport is opened, so a bad output pointer costs
    // no exchange with the camera.
    if (device == nullptr || !orx::check_record(out_info, ORX_FILE_SERVICE_INFO_SIZE)) {
      return orx::fail(ORX_STATUS_INVALID_ARGUMENT,
                       "file service info output is null, too small, or uses an unsupported ABI version");
    }
    return with_transport(device, [&](orx::FileServiceTransport& t) {
      fs::HelloRecord hello;
      // A failed HELLO returns before the local record is built, so the caller's record is left as
      // it was.
      fs::Outcome out = fs::hello(t, hello);
      if (!out.ok()) return out;
      // The answer is assembled in a local record and copied out only after the second check;
      // copy_fixed_text fits each HELLO text into its fixed array by that array's size.
      auto record = orx::make_record<orx_file_service_info>(ORX_FILE_SERVICE_INFO_SIZE);
      record.value0 = hello.value0;
      record.max_transfer_bytes = hello.max_transfer_bytes;
      orx::copy_fixed_text(record.text0, sizeof record.text0, hello.text0);
      record.value1 = hello.value1;
      orx::copy_fixed_text(record.text1, sizeof record.text1, hello.text1);
      // The exchange with the camera takes time; the caller's record is checked again.
      if (!orx::check_record(out_info, ORX_FILE_SERVICE_INFO_SIZE)) {
        return fs::Outcome::failure(fs::Code::invalid_argument, orx::kGenericOutputMessage);
      }
      orx::copy_out(out_info, record, ORX_FILE_SERVICE_INFO_SIZE);
      return out;
    });
  });
}

ORX_API orx_status orx_device_upload_file(const orx_device* device, uint32_t kind, const char* path, uint32_t finish,
                                          orx_upload_progress_callback progress, void* user, char* message,
                                          size_t message_capacity) {
  return orx::guarded_call([&] {
    // finish must be 0 or 1 because it becomes the one-byte UPLOAD_FINISH flag, and kind must be
    // one of the two file kinds. A capacity without a buffer is rejected, while a buffer with
    // capacity 0 is accepted and never written.
    if (device == nullptr || path == nullptr || path[0] == '\0' ||
        (kind != ORX_FILE_KIND_FIRMWARE && kind != ORX_FILE_KIND_CALIBRATION) || finish > 1 ||
        (message == nullptr && message_capacity != 0)) {
      return orx::fail(ORX_STATUS_INVALID_ARGUMENT, "upload arguments are invalid");
    }
    // Clearing the text before the transport opens means a failed open leaves an empty message
    // rather than an older one.
    if (message != nullptr && message_capacity > 0) message[0] = '\0';
    return with_transport(device, [&](orx::FileServiceTransport& t) {
      fs::UploadArgs args;
      // These narrowing casts are exact because the checks above bound kind and finish.
      args.kind = static_cast<uint8_t>(kind);
      args.path = path;
      args.finish_flag = static_cast<uint8_t>(finish);
      args.progress = progress;
      args.user = user;
      args.message = message;
      args.message_capacity = message_capacity;
      return fs::upload(t, args);
    });
  });
}

ORX_API orx_status orx_device_file_service_request(const orx_device* device, uint8_t opcode, const void* payload,
                                                   size_t payload_length, void* response, size_t response_capacity,
                                                   size_t* response_length) {
  return orx::guarded_call([&] {
    // The 1 MiB payload cap keeps payload_length exact when fs::request narrows it to the header's
    // 32-bit field.
    if (device == nullptr || (payload == nullptr && payload_length != 0) || payload_length > fs::kMaxRequestPayload ||
        (response == nullptr && response_capacity != 0)) {
      return orx::fail(ORX_STATUS_INVALID_ARGUMENT, "file service request arguments are invalid");
    }
    // The length is zeroed first, so a failed transport open reports 0.
    if (response_length != nullptr) *response_length = 0;
    return with_transport(device, [&](orx::FileServiceTransport& t) {
      uint64_t length = 0;
      const fs::Outcome out = fs::request(t, opcode, static_cast<const uint8_t*>(payload), payload_length,
                                          static_cast<uint8_t*>(response), response_capacity, &length);
      // This is the full data length even when it exceeded the capacity. For example, 300 bytes of
      // data with capacity 100 copies 100 bytes, reports 300 and returns the truncation error, so
      // the caller learns the size it needs.
      if (response_length != nullptr) *response_length = static_cast<size_t>(length);
      return out;
    });
  });
}

ORX_API orx_status orx_device_get_info_text(const orx_device* device, char* text, size_t capacity) {
  return orx::guarded_call([&] {
    // At least one byte for the text and one for the terminator are required. A capacity of 1
    // still receives an empty string before the error.
    if (device == nullptr || text == nullptr || capacity < 2) {
      if (text != nullptr && capacity > 0) text[0] = '\0';
      return orx::fail(ORX_STATUS_INVALID_ARGUMENT, "info text buffer is null or too small");
    }
    text[0] = '\0';
    return with_transport(device, [&](orx::FileServiceTransport& t) {
      uint64_t length = 0;
      const fs::Outcome out =
          fs::request(t, fs::kGetInfo, nullptr, 0, reinterpret_cast<uint8_t*>(text), capacity - 1, &length);
      text[out.ok() ? length : 0] = '\0';
      return out;
    });
  });
}

ORX_API orx_status orx_device_download_file(const orx_device* device, uint32_t kind, const char* path,
                                            orx_upload_progress_callback progress, void* user, char* message,
                                            size_t message_capacity) {
  return orx::guarded_call([&] {
    // Only the calibration kind is accepted here; firmware goes through upload only.
    if (device == nullptr || path == nullptr || path[0] == '\0' || kind != ORX_FILE_KIND_CALIBRATION ||
        (message == nullptr && message_capacity != 0)) {
      return orx::fail(ORX_STATUS_INVALID_ARGUMENT,
                       "download arguments are invalid (only calibration can be downloaded)");
    }
    // Nothing further is written to message on this path, because backend_download_file is not
    // given it, so the caller always sees an empty text.
    if (message != nullptr && message_capacity > 0) message[0] = '\0';
    // This backend serves the calibration archive through the camera's vendor-control channel.
    return orx::backend_download_file(device->record, kind, path, progress, user);
  });
}

ORX_API orx_status orx_device_fetch_calibration(const orx_device* device, const char* output_path) {
  return orx::guarded_call([&] {
    if (device == nullptr || output_path == nullptr || output_path[0] == '\0') {
      return orx::fail(ORX_STATUS_INVALID_ARGUMENT, "calibration fetch needs a device and a non-empty output path");
    }
    // After the argument check this call returns UNSUPPORTED with its text on every path and makes
    // no exchange with the camera.
    return orx::fail(ORX_STATUS_UNSUPPORTED,
                     "this SDK build has no zlib; fetch the archive with orx-upload and extract stereo_calib.ini");
  });
}

}  // extern "C"
