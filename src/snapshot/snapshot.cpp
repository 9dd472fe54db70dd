// Snapshot writing. Everything goes into a staging folder beside the final one, which is published
// with one no-replace rename: an existing folder of the final name is reported, never replaced, and a
// failed snapshot leaves nothing behind.
#include "snapshot/snapshot.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file_publish.h"
#include "core/capture_files.h"
#include "core/path_argument.h"
#include "live_session/live_commands.h"

namespace orx::snapshot {
namespace fs = std::filesystem;
using live_session::LiveFrameSet;
using live_session::StreamFrameData;

namespace {

// Each I/O failure in snapshot writing becomes kind Io, with the text prefixed so the message
// names the snapshot step.
SnapshotError io_error(const std::string& text) {
  return {SnapshotErrorKind::Io, "snapshot I/O failed: " + text};
}
// The files of the staging folder are flushed as a whole by publishing the folder.
std::optional<SnapshotError> write_bytes_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  auto file = base::NewFile::create(path);
  if (!file) return io_error(file.error().text());
  // Create, write and close are chained: a failed write skips the close, and an error from any
  // step is reported as Io.
  auto written = file->write_all(bytes.data(), bytes.size());
  if (written) written = file->close();
  if (!written) return io_error(written.error().text());
  return std::nullopt;
}

// Writes a binary PGM with maxval 65535, so each sample takes two bytes; a 640x480 frame gives the
// header "P5\n640 480\n65535\n" followed by 614400 sample bytes. The payload's stride and size
// must already have been checked by fill_staging.
std::optional<SnapshotError> write_pgm(const fs::path& path, const StreamFrameData& depth) {
  const std::string header = "P5\n" + std::to_string(depth.width) + " " + std::to_string(depth.height) + "\n65535\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.reserve(header.size() + std::size_t{depth.width} * depth.height * 2);
  for (uint32_t y = 0; y < depth.height; ++y) {
    // Rows start at stride offsets, so padding bytes past 2*width in each row are skipped.
    const uint8_t* row = depth.bytes.data() + std::size_t{depth.stride_bytes} * y;
    for (uint32_t x = 0; x < depth.width; ++x) {
      out.push_back(row[2 * x + 1]);  // PGM samples are most significant byte first
      // The source holds each sample low byte first, so the pair is swapped: 0x1234, stored as 34
      // 12, is written as 12 34.
      out.push_back(row[2 * x]);
    }
  }
  return write_bytes_file(path, out);
}

// libpng reports errors by longjmp. Everything the jump can cross is plain C: the encoded bytes go to
// a malloc'd buffer and the message to a fixed array, and the encoder runs in a function whose locals
// need no destruction. The file is written afterwards, with the C++ file API, outside libpng.
struct PngOutput {
  // Buffer from realloc; after encoding, write_png takes ownership and releases it with free.
  unsigned char* data;
  size_t size;
  size_t capacity;
  // Holds the first error text; an empty string means no error has been recorded.
  char message[160];
};

// When a chunk does not fit, capacity starts at 64 KiB and doubles until it does: with size 60000,
// capacity 65536 and length 10000, it grows to 131072. On a failed realloc png_error jumps out,
// and the old buffer stays in out->data so it is still freed.
extern "C" void png_memory_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  if (length > out->capacity - out->size) {
    size_t capacity = out->capacity ? out->capacity : 64 * 1024;
    while (capacity - out->size < length) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(out->data, capacity));
    if (!grown) png_error(png, "out of memory");
    out->data = grown;
    out->capacity = capacity;
  }
  std::memcpy(out->data + out->size, data, length);
  out->size += length;
}

// The output only goes to memory, so there is nothing to flush.
extern "C" void png_memory_flush(png_structp) {}

// Keeps only the first message, then png_longjmp returns to the setjmp in encode_png; this
// function never returns normally.
extern "C" void png_error_to_message(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngOutput*>(png_get_error_ptr(png));
  if (out->message[0] == '\0')
    std::snprintf(out->message, sizeof out->message, "%s", message ? message : "unknown PNG error");
  png_longjmp(png, 1);
}

// Warnings are dropped and encoding goes on.
extern "C" void png_ignore_warning(png_structp, png_const_charp) {}

using PngRowFill = void (*)(void* context, uint32_t y, uint8_t* row);

// Encodes into `out`; false with out->message set on failure. `row` holds one row of `row_size` bytes.
bool encode_png(PngOutput* out, uint32_t width, uint32_t height, int bit_depth, int color_type, uint8_t* row,
                PngRowFill fill, void* context) {
  // `out` is the error pointer, so png_error_to_message can reach the message buffer.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, out, png_error_to_message, png_ignore_warning);
  if (!png) {
    std::snprintf(out->message, sizeof out->message, "cannot create encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 when first called and nonzero when an error jumps back; both that and a
  // missing info struct end here, destroying the encoder and answering false.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    // Supplies a generic message when the failure left none, as a failed info creation does.
    if (out->message[0] == '\0') std::snprintf(out->message, sizeof out->message, "cannot create encoder");
    return false;
  }
  // Sends the encoded bytes to the memory buffer instead of a FILE.
  png_set_write_fn(png, out, png_memory_write, png_memory_flush);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // zlib level 3 is below the default, so encoding is faster and the files somewhat larger.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  // One row buffer is reused: fill writes row y into it, and png_write_row consumes it before the
  // next fill.
  for (uint32_t y = 0; y < height; ++y) {
    fill(context, y, row);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  // The success path must free the encoder as well.
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes a PNG whose rows `fill(y, buffer)` fills (it must not throw); encoder failures are PngEncoding.
template <class RowFill>
std::optional<SnapshotError> write_png(const fs::path& path, uint32_t width, uint32_t height, int bit_depth,
                                       int color_type, std::size_t row_size, RowFill fill) {
  // row_size must match width times bytes per pixel for the bit depth and color type, since libpng
  // reads that many bytes from each row.
  std::vector<uint8_t> row(row_size);
  // Zeroed, so there is no buffer yet and no message.
  PngOutput out{nullptr, 0, 0, {0}};
  // A captureless lambda converts to a plain function pointer, which lets the C-style encoder call
  // the templated fill through `context`.
  const PngRowFill trampoline = [](void* context, uint32_t y, uint8_t* buffer) {
    (*static_cast<RowFill*>(context))(y, buffer);
  };
  const bool encoded = encode_png(&out, width, height, bit_depth, color_type, row.data(), trampoline, &fill);
  // Takes the buffer on every path, including a failed encode that left a partial buffer behind.
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(out.data, &std::free);
  if (!encoded)
    return SnapshotError{SnapshotErrorKind::PngEncoding, std::string("snapshot PNG encoding failed: ") + out.message};
  auto file = base::NewFile::create(path);
  if (!file) return io_error(file.error().text());
  auto written = file->write_all(out.data, out.size);
  if (written) written = file->close();
  if (!written) return io_error(written.error().text());
  return std::nullopt;
}

// Writes two PNGs from one depth frame: a 16-bit grayscale copy, then an 8-bit RGB image colored
// through depth_color_table. It stops at the first error.
std::optional<SnapshotError> write_depth_pngs(const fs::path& staging, const StreamFrameData& depth) {
  const uint8_t* bytes = depth.bytes.data();
  const std::size_t stride = depth.stride_bytes;
  const uint32_t width = depth.width;
  if (auto err = write_png(staging / "depth.png", width, depth.height, 16, PNG_COLOR_TYPE_GRAY, std::size_t{width} * 2,
                           [&](uint32_t y, uint8_t* out) {
                             const uint8_t* row = bytes + stride * y;
                             for (uint32_t x = 0; x < width; ++x) {
                               // PNG stores 16-bit samples big-endian, so this is the same byte
                               // swap as the PGM.
                               out[2 * x] = row[2 * x + 1];
                               out[2 * x + 1] = row[2 * x];
                             }
                           }))
    return err;
  // The table has 65536 RGB entries (196608 bytes) and is built again for each snapshot.
  const std::vector<uint8_t> table = depth_color_table();
  return write_png(staging / "depth_color.png", width, depth.height, 8, PNG_COLOR_TYPE_RGB, std::size_t{width} * 3,
                   [&](uint32_t y, uint8_t* out) {
                     const uint8_t* row = bytes + stride * y;
                     for (uint32_t x = 0; x < width; ++x) {
                       // Rebuilds the little-endian sample and uses it as the table index: bytes
                       // 0x10, 0x27 give d = 10000, whose color starts at byte 30000.
                       const uint32_t d = row[2 * x] | (row[2 * x + 1] << 8);
                       std::memcpy(out + 3 * x, table.data() + 3 * d, 3);
                     }
                   });
}

// nullptr marks a stream that gets no file of its own; fill_staging skips those members.
const char* jpeg_file_name(uint32_t stream_id) {
  switch (stream_id) {
    case live_session::kStreamLeftIr:
      return "left_ir.jpg";
    case live_session::kStreamRightIr:
      return "right_ir.jpg";
    case live_session::kStreamPseudoColor:
      return "pseudo_color.jpg";
    default:
      return nullptr;
  }
}

bool has_stream(const LiveFrameSet& set, uint32_t stream_id) {
  for (const auto& m : set.members)
    if (m.stream_id == stream_id) return true;
  return false;
}

// Writes each member's file or files and appends their names to `files` in write order, with
// metadata.json last. Members of other streams appear in neither the files nor the metadata.
// Returns at the first error, and the caller removes the staging folder.
std::optional<SnapshotError> fill_staging(const fs::path& staging, const LiveFrameSet& set,
                                          std::vector<std::string>& files) {
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const StreamFrameData& m : set.members) {
    std::string file;
    if (m.stream_id == live_session::kStreamDepth) {
      // 64-bit products: stride and height come from the device and may be hostile.
      if (uint64_t{m.stride_bytes} < 2ull * m.width || uint64_t{m.stride_bytes} * m.height != m.bytes.size())
        return SnapshotError{SnapshotErrorKind::DepthInvalid,
                             "snapshot depth payload does not match its stride and geometry"};
      // Depth becomes three files, but its metadata entry names only depth.pgm.
      if (auto err = write_pgm(staging / "depth.pgm", m)) return err;
      if (auto err = write_depth_pngs(staging, m)) return err;
      files.insert(files.end(), {"depth.pgm", "depth.png", "depth_color.png"});
      file = "depth.pgm";
    } else if (const char* name = jpeg_file_name(m.stream_id)) {
      if (auto err = write_bytes_file(staging / name, m.bytes)) return err;
      files.emplace_back(name);
      file = name;
    } else {
      continue;
    }
    nlohmann::ordered_json member;
    member["streamId"] = m.stream_id;
    member["formatId"] = m.format_id;
    member["width"] = m.width;
    member["height"] = m.height;
    member["strideBytes"] = m.stride_bytes;
    member["nativeSequence"] = m.native_sequence;
    // 64-bit values are written as decimal strings, so readers that parse JSON numbers as doubles
    // still get every digit.
    member["deviceTimestampUs"] = std::to_string(m.device_timestamp_us);
    member["file"] = file;
    members.push_back(std::move(member));
  }
  nlohmann::ordered_json metadata;
  metadata["schemaVersion"] = 1;
  metadata["frameSetId"] = std::to_string(set.frame_set_id);
  metadata["deviceTimestampUs"] = std::to_string(live_session::frame_set_timestamp_us(set));
  metadata["members"] = std::move(members);
  std::string text;
  // dump can throw, for instance on invalid UTF-8 under the default error handler; that is
  // reported as MetadataSerialization instead of propagating.
  try {
    text = metadata.dump(2);
  } catch (const std::exception& e) {
    return SnapshotError{SnapshotErrorKind::MetadataSerialization,
                         std::string("snapshot metadata serialization failed: ") + e.what()};
  }
  if (auto err = write_bytes_file(staging / "metadata.json", std::vector<uint8_t>(text.begin(), text.end())))
    return err;
  files.emplace_back("metadata.json");
  return std::nullopt;
}

// Together with the process id, gives each call in this process its own staging name.
std::atomic<uint64_t> g_staging_counter{0};

}  // namespace

// Index 0 stays black. Other depths are clamped to 200..5000 and mapped to x = (5000-d)/4800, so
// 5000 gives 0 and 200 or less gives 1. Each channel is then a fifth-degree polynomial in x,
// clamped to [0,1] and scaled to 0..255. For example, k = 5000 gives x = 0 and v equals the first
// coefficient, so red is round(0.1357*255) = 35, green 23 and blue 27.
std::vector<uint8_t> depth_color_table() {
  static constexpr float kCoefficients[3][6] = {
      {0.13572139f, 4.6153927f, -42.660324f, 132.13109f, -152.9424f, 59.28638f},
      {0.09140261f, 2.1941884f, 4.8429666f, -14.185034f, 4.2772985f, 2.829566f},
      {0.1066733f, 12.641946f, -60.58205f, 110.36277f, -89.90311f, 27.34825f},
  };
  std::vector<uint8_t> table(65536 * 3, 0);
  for (uint32_t k = 1; k < 65536; ++k) {
    const uint32_t d = std::min<uint32_t>(std::max<uint32_t>(k, 200), 5000);
    const float x = std::min(static_cast<float>(5000 - d) / 4800.0f, 1.0f);
    const float x2 = x * x, x3 = x * x2, x4 = x * x3, x5 = x * x4;
    for (int c = 0; c < 3; ++c) {
      const float* k6 = kCoefficients[c];
      const float v = ((((k6[1] * x + k6[0]) + k6[2] * x2) + k6[3] * x3) + k6[4] * x4) + k6[5] * x5;
      const float scaled = std::round(std::min(1.0f, std::max(0.0f, v)) * 255.0f);
      // The value is already in 0..255 after rounding, so the cast cannot overflow.
      table[3 * k + c] = static_cast<uint8_t>(std::trunc(std::min(255.0f, std::max(0.0f, scaled))));
    }
  }
  return table;
}

SnapshotWritten write_snapshot_folder(const fs::path& destination, const LiveFrameSet& set,
                                      const std::string& folder_name) {
  struct stat st {};
  // stat follows symlinks, so a link to a directory counts as a directory.
  if (::stat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return SnapshotError{SnapshotErrorKind::DestinationInvalid, "snapshot destination must be an existing directory"};
  // Left and right IR are both required; beyond those, at least one of depth or pseudo color must
  // be present.
  for (uint32_t required : {live_session::kStreamLeftIr, live_session::kStreamRightIr}) {
    if (!has_stream(set, required))
      return SnapshotError{SnapshotErrorKind::FrameSetIncomplete,
                           "snapshot frame set is missing required stream " + std::to_string(required)};
  }
  if (!has_stream(set, live_session::kStreamDepth) && !has_stream(set, live_session::kStreamPseudoColor))
    return SnapshotError{SnapshotErrorKind::FrameSetIncomplete, "snapshot frame set is missing required stream 1"};

  const fs::path final_path = destination / folder_name;
  // Refuses early, before any files are written; the no-replace rename below still catches a
  // folder created after this check.
  if (base::anything_at(final_path))
    return SnapshotError{SnapshotErrorKind::AlreadyExists,
                         "snapshot destination already exists: " + final_path.string()};

  // A name of its own for every snapshot: two snapshots of one frame set at once must meet at the
  // final rename (one of them "already exists"), not at the staging folder. A folder left by another
  // run is passed over, never reused or removed.
  fs::path staging;
  // After EEXIST the next counter value is tried, up to 17 names in all; any other mkdir error
  // ends the attempt at once.
  for (int attempt = 0;; ++attempt) {
    staging = destination / ("." + folder_name + "." + std::to_string(::getpid()) + "." +
                             std::to_string(g_staging_counter.fetch_add(1)) + ".part");
    if (::mkdir(staging.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt >= 16) return io_error(base::errno_text(errno));
  }
  // Removal errors are ignored, so cleanup never throws or hides the original error.
  auto discard_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };

  SnapshotResult result;
  result.frame_set_id = std::to_string(set.frame_set_id);
  if (auto err = fill_staging(staging, set, result.files)) {
    discard_staging();
    return *err;
  }
  // A plain rename would silently replace an empty folder created meanwhile under the final name.
  if (auto published = base::rename_no_replace(staging, final_path); !published) {
    discard_staging();
    // A collision at the rename gets the same AlreadyExists result as the early check.
    if (published.error().code == EEXIST)
      return SnapshotError{SnapshotErrorKind::AlreadyExists,
                           "snapshot destination already exists: " + final_path.string()};
    return io_error(published.error().text());
  }
  // path is set only after the publish succeeds.
  result.path = final_path;
  return result;
}

// The default destination gets a capture file name; an explicit one gets frame_set_<id>, so
// snapshotting the same set twice into one folder ends in AlreadyExists.
SnapshotWritten snapshot_task_body(const fs::path& destination, const LiveFrameSet& set, bool destination_was_default) {
  const std::string name =
      destination_was_default ? core::capture_file_name("snapshot") : "frame_set_" + std::to_string(set.frame_set_id);
  return write_snapshot_folder(destination, set, name);
}

// PngEncoding shares the I/O code. Every result carries the "record" tag and the
// errors.recordingFailed message key.
live_session::CommandErrorRecord snapshot_command_error(const SnapshotError& error) {
  const char* code = "SNAPSHOT_IO_FAILED";
  switch (error.kind) {
    case SnapshotErrorKind::DestinationInvalid:
      code = "SNAPSHOT_DESTINATION_INVALID";
      break;
    case SnapshotErrorKind::FrameSetIncomplete:
      code = "SNAPSHOT_FRAME_SET_INCOMPLETE";
      break;
    case SnapshotErrorKind::DepthInvalid:
      code = "SNAPSHOT_DEPTH_INVALID";
      break;
    case SnapshotErrorKind::AlreadyExists:
      code = "SNAPSHOT_ALREADY_EXISTS";
      break;
    case SnapshotErrorKind::Io:
    case SnapshotErrorKind::PngEncoding:
      code = "SNAPSHOT_IO_FAILED";
      break;
    case SnapshotErrorKind::MetadataSerialization:
      code = "SNAPSHOT_METADATA_FAILED";
      break;
  }
  live_session::CommandErrorRecord e = live_session::command_error_with_message(code, "record", error.message);
  e.message_key = "errors.recordingFailed";
  return e;
}

// The steps run in order: the explicit destination path is checked, then the session is looked up,
// then the frame set (the requested id, or else the latest), then the default folder is resolved,
// and only then are files written.
base::Result<nlohmann::ordered_json, live_session::CommandErrorRecord> snapshot_live_frame_set(
    live_session::LiveSessionSlot& slot, const SnapshotLiveFrameSetRequest& request) {
  if (request.destination) {
    if (auto problem = core::path_argument_problem(*request.destination, core::PathUse::Write, "snapshot destination"))
      return snapshot_command_error(SnapshotError{SnapshotErrorKind::DestinationInvalid, *problem});
  }
  auto session = live_session::live_session_for_id(slot, request.session_id);
  if (!session) return live_session::map_live_session_error(session.error());
  const auto& live = session.value();
  auto found = request.frame_set_id ? live->frame_set(*request.frame_set_id) : live->latest();
  if (!found) return live_session::map_live_session_error(found.error());
  live_session::SharedFrameSet set = std::move(found.value());
  // A lookup that succeeds with a null set is reported as FrameSetReplaced.
  if (!set)
    return live_session::map_live_session_error(
        live_session::live_error(live_session::LiveErrorKind::FrameSetReplaced));
  fs::path destination;
  if (request.destination) {
    destination = *request.destination;
  } else {
    auto folder = core::default_capture_folder();
    // The default folder comes back as either a path or an error text; a text ends the command
    // with the downloads error.
    if (auto* text = std::get_if<std::string>(&folder)) return core::downloads_unavailable_error(*text);
    destination = std::get<fs::path>(folder);
  }
  std::optional<SnapshotWritten> written;
  // Exceptions thrown while writing become SNAPSHOT_WORKER_FAILED instead of escaping the command.
  try {
    written.emplace(snapshot_task_body(destination, *set, !request.destination));
  } catch (const std::exception& e) {
    return live_session::command_error_with_message("SNAPSHOT_WORKER_FAILED", "record", e.what());
  }
  // The Result converts to false when it holds a SnapshotError.
  if (!*written) return snapshot_command_error(written->error());
  const SnapshotResult& result = written->value();
  nlohmann::ordered_json reply;
  reply["path"] = result.path.string();
  reply["frameSetId"] = result.frame_set_id;
  reply["files"] = result.files;
  return reply;
}

// dump(-1) writes compact JSON, and the replace handler substitutes invalid UTF-8 in the path
// instead of throwing.
std::string snapshot_reply_json(const SnapshotResult& result) {
  nlohmann::ordered_json j;
  j["path"] = result.path.string();
  j["frameSetId"] = result.frame_set_id;
  j["files"] = result.files;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orx::snapshot
