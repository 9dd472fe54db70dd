/* The camera device library's only public header: a flat C interface over opaque handles.
 * Every fallible function returns an orx_status and leaves an English message in a per-thread
 * buffer (orx_get_last_error); results go into caller-owned records that start with size and version. */
#ifndef ORX_H
#define ORX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORX_API __attribute__((visibility("default")))
#else
#define ORX_API
#endif

/* ---- Status codes, enumerations ------------------------------------------------------------ */

typedef uint32_t orx_status;
enum {
  ORX_STATUS_OK = 0,
  ORX_STATUS_INVALID_ARGUMENT = 1,
  ORX_STATUS_NOT_FOUND = 2,
  ORX_STATUS_UNSUPPORTED = 3,
  ORX_STATUS_BUSY = 4,
  ORX_STATUS_TIMEOUT = 5,
  ORX_STATUS_IO_ERROR = 6,
  ORX_STATUS_PROTOCOL_ERROR = 7,
  ORX_STATUS_BUFFER_TOO_SMALL = 8,
  ORX_STATUS_INTERNAL_ERROR = 9
};

typedef uint32_t orx_stream_kind;
enum {
  ORX_STREAM_KIND_DEPTH = 1,
  ORX_STREAM_KIND_LEFT_IR = 2,
  ORX_STREAM_KIND_RIGHT_IR = 3,
  ORX_STREAM_KIND_PSEUDO_COLOR = 4
};

typedef uint32_t orx_pixel_format;
enum {
  ORX_PIXEL_FORMAT_DEPTH16_LE = 1, /* 16-bit little-endian millimetres, 0 = no depth */
  ORX_PIXEL_FORMAT_MJPEG_GRAY8 = 2,
  ORX_PIXEL_FORMAT_RGB24 = 3,
  ORX_PIXEL_FORMAT_GRAY8 = 4,
  ORX_PIXEL_FORMAT_RGBA8 = 5,
  ORX_PIXEL_FORMAT_MJPEG_RGB = 6
};

typedef uint32_t orx_metadata_source;
enum { ORX_METADATA_SOURCE_UNAVAILABLE = 0, ORX_METADATA_SOURCE_HID = 1, ORX_METADATA_SOURCE_UVC_VENDOR = 2 };

typedef uint32_t orx_capture_transport;
enum { ORX_CAPTURE_TRANSPORT_AUTO = 0, ORX_CAPTURE_TRANSPORT_NCM = 1, ORX_CAPTURE_TRANSPORT_UVC = 2 };

typedef uint32_t orx_file_kind;
enum { ORX_FILE_KIND_FIRMWARE = 1, ORX_FILE_KIND_CALIBRATION = 2 };

/* The only record version the library reads or writes. */
#define ORX_ABI_VERSION 1u
/* The per-thread last-error buffer: at most 511 bytes of text and a NUL. */
#define ORX_LAST_ERROR_CAPACITY 512u
/* Pass as a profile index to let the pipeline choose that stream itself. */
#define ORX_PROFILE_INDEX_AUTO ((size_t)-1)

/* ---- Opaque handles ----------------------------------------------------------------------- */

typedef struct orx_context orx_context;
typedef struct orx_device orx_device;
typedef struct orx_stream orx_stream;
typedef struct orx_frame orx_frame;
typedef struct orx_frameset orx_frameset;
typedef struct orx_pipeline orx_pipeline;
typedef struct orx_temporal_filter orx_temporal_filter;
typedef struct orx_point_cloud_filter orx_point_cloud_filter;

/* ---- Records: each starts with the caller's byte size and the version (1) ------------------- */

typedef struct orx_device_info {
  uint32_t size;
  uint32_t version;
  uint16_t vendor_id;
  uint16_t product_id;
  char serial[32];          /* "ORX" and 16 upper-case hexadecimal digits */
  char name[96];            /* the capture source's friendly name */
  char backend[24];         /* "simulated" on this build */
  uint32_t metadata_source; /* orx_metadata_source */
} orx_device_info;

typedef struct orx_stream_profile {
  uint32_t size;
  uint32_t version;
  uint32_t stream_kind;  /* orx_stream_kind */
  uint32_t pixel_format; /* orx_pixel_format */
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  uint32_t stride; /* bytes per row; 0 for compressed formats */
} orx_stream_profile;

#define ORX_NATIVE_PROFILE_FLAG_COMPRESSED 0x1u
/* Packed to 4 so that the record is exactly 124 bytes (no tail padding after flags). */
#pragma pack(push, 4)
typedef struct orx_native_profile {
  uint32_t size;
  uint32_t version;
  char native_format[40];
  char description[64];
  uint64_t native_value;
  uint32_t flags;
} orx_native_profile;
#pragma pack(pop)

typedef struct orx_intrinsics {
  uint32_t size;
  uint32_t version;
  uint32_t width;
  uint32_t height;
  float fx;
  float fy;
  float cx;
  float cy;
} orx_intrinsics;

typedef struct orx_depth_filter_config {
  uint32_t size;
  uint32_t version;
  float confidence_threshold; /* 0 to 1 */
  float minimum_depth_mm;     /* 0: no lower bound */
  float maximum_depth_mm;     /* 0: no upper bound */
  uint16_t spatial_filter_delta_q4;
  uint16_t reserved;
} orx_depth_filter_config;

typedef struct orx_exposure_config {
  uint32_t size;
  uint32_t version;
  uint8_t ae_enabled;  /* 0 or 1 */
  uint8_t ae_setpoint; /* 1 to 254 when auto exposure is on */
  uint16_t reserved0;
  uint32_t shutter_us;   /* 30 to 28000 */
  uint16_t again_x100;   /* 100 to 198 */
  uint16_t dgain_x100;   /* 100 to 800 */
  uint16_t ispgain_x100; /* 100 to 1600 */
  uint16_t reserved1;
} orx_exposure_config;

typedef struct orx_firmware_info {
  uint32_t size;
  uint32_t version;
  char firmware_version[24];
  uint32_t build_number;
  uint32_t reserved;
} orx_firmware_info;

typedef struct orx_device_clock {
  uint32_t size;
  uint32_t version;
  uint64_t device_time_us;
  uint64_t host_time_ns;
  uint64_t reserved0;
  uint32_t tick_rate_hz;
  uint32_t reserved1;
} orx_device_clock;

typedef struct orx_temperature {
  uint32_t size;
  uint32_t version;
  float soc_celsius;
  uint32_t reserved;
} orx_temperature;

typedef struct orx_imu_sample {
  uint32_t size;
  uint32_t version;
  uint64_t timestamp_us;
  int16_t accel[3];
  int16_t gyro[3];
  uint32_t reserved;
} orx_imu_sample;

typedef struct orx_illumination {
  uint32_t size;
  uint32_t version;
  uint8_t projector_on; /* 0 or 1 */
  uint8_t flood_on;     /* 0 or 1 */
  uint16_t reserved;
} orx_illumination;

typedef struct orx_frame_info {
  uint32_t size;
  uint32_t version;
  orx_stream_profile profile;
  uint64_t sequence;     /* 1 for the stream's first frame */
  uint64_t host_time_ns; /* steady clock */
  int64_t device_time_us;
  uint32_t frame_index; /* 0 for the first frame */
  uint8_t reserved[12];
  uint64_t payload_size;
} orx_frame_info;

#define ORX_SYNC_FLAG_VALID 0x1u
#define ORX_SYNC_FLAG_REPEATED 0x2u
typedef struct orx_sync_metadata {
  uint32_t size; /* 24 when present, 0 when absent */
  uint32_t version;
  uint64_t sync_id;
  uint32_t scale;
  uint32_t flags;
} orx_sync_metadata;

#define ORX_UVC_METADATA_FLAG_PRESENT 0x4u
typedef struct orx_uvc_metadata {
  uint32_t size;
  uint32_t version;
  uint64_t sensor_timestamp_us;
  uint32_t exposure_us;
  uint32_t gain_x100;
  uint32_t frame_counter;
  uint32_t reserved[2];
  uint32_t flags; /* bit 2: the metadata is present */
} orx_uvc_metadata;

typedef struct orx_pipeline_config {
  uint32_t size;
  uint32_t version;
  uint32_t primary_kind; /* DEPTH or PSEUDO_COLOR */
  uint32_t queue_depth;  /* 1 to 64 */
} orx_pipeline_config;

typedef struct orx_pipeline_statistics {
  uint32_t size;
  uint32_t version;
  uint64_t emitted;
  uint64_t rejected_metadata;
  uint64_t rejected_repeated;
  uint64_t rejected_duplicate;
  uint64_t dropped_overflow;
  uint64_t dropped_incomplete;
} orx_pipeline_statistics;

typedef struct orx_image_view {
  uint32_t size;
  uint32_t version;
  uint32_t pixel_format;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  void* data;
  uint64_t data_size;
} orx_image_view;

typedef struct orx_temporal_filter_config {
  uint32_t size;
  uint32_t version;
  uint32_t width;
  uint32_t height;
  float blend_factor;
  uint16_t max_delta_mm;
  uint16_t persistence_frames;
} orx_temporal_filter_config;

typedef struct orx_point_cloud_filter_config {
  uint32_t size;
  uint32_t version;
  uint32_t decimation;
  uint32_t invalid_as_zero;
  float depth_unit_mm;
} orx_point_cloud_filter_config;

typedef struct orx_file_service_info {
  uint32_t size;
  uint32_t version;
  uint32_t value0;
  uint32_t max_transfer_bytes;
  char text0[24];
  uint32_t value1;
  char text1[16];
  uint32_t reserved;
} orx_file_service_info;

typedef struct orx_stereo_calibration {
  uint32_t size;
  uint32_t version;
  uint32_t source_view_width;
  uint32_t source_view_height;
  uint32_t rectified_width;
  uint32_t rectified_height;
  double left_k[9];
  double left_d[4];
  double right_k[9];
  double right_d[4];
  double stereo_r[9];
  double stereo_t[3];
  double r1[9];
  double r2[9];
  double p1[12];
  double p2[12];
  double q[16];
} orx_stereo_calibration;

#if defined(__cplusplus)
#define ORX_STATIC_ASSERT static_assert
#else
#define ORX_STATIC_ASSERT _Static_assert
#endif
ORX_STATIC_ASSERT(sizeof(orx_device_info) == 168, "orx_device_info must be 168 bytes");
ORX_STATIC_ASSERT(offsetof(orx_device_info, backend) == 140, "backend at 140");
ORX_STATIC_ASSERT(sizeof(orx_stream_profile) == 32, "orx_stream_profile must be 32 bytes");
ORX_STATIC_ASSERT(sizeof(orx_native_profile) == 124, "orx_native_profile must be 124 bytes");
ORX_STATIC_ASSERT(offsetof(orx_native_profile, native_value) == 112, "native_value at 112");
ORX_STATIC_ASSERT(offsetof(orx_native_profile, flags) == 120, "orx_native_profile flags at 120");
ORX_STATIC_ASSERT(sizeof(orx_intrinsics) == 32, "orx_intrinsics must be 32 bytes");
ORX_STATIC_ASSERT(sizeof(orx_depth_filter_config) == 24, "orx_depth_filter_config must be 24 bytes");
ORX_STATIC_ASSERT(sizeof(orx_exposure_config) == 24, "orx_exposure_config must be 24 bytes");
ORX_STATIC_ASSERT(offsetof(orx_exposure_config, shutter_us) == 12, "shutter_us at 12");
ORX_STATIC_ASSERT(offsetof(orx_exposure_config, ispgain_x100) == 20, "ispgain_x100 at 20");
ORX_STATIC_ASSERT(sizeof(orx_firmware_info) == 40, "orx_firmware_info must be 40 bytes");
ORX_STATIC_ASSERT(sizeof(orx_device_clock) == 40, "orx_device_clock must be 40 bytes");
ORX_STATIC_ASSERT(sizeof(orx_temperature) == 16, "orx_temperature must be 16 bytes");
ORX_STATIC_ASSERT(sizeof(orx_imu_sample) == 32, "orx_imu_sample must be 32 bytes");
ORX_STATIC_ASSERT(sizeof(orx_illumination) == 12, "orx_illumination must be 12 bytes");
ORX_STATIC_ASSERT(sizeof(orx_frame_info) == 88, "orx_frame_info must be 88 bytes");
ORX_STATIC_ASSERT(offsetof(orx_frame_info, payload_size) == 80, "payload_size at 80");
ORX_STATIC_ASSERT(sizeof(orx_sync_metadata) == 24, "orx_sync_metadata must be 24 bytes");
ORX_STATIC_ASSERT(sizeof(orx_uvc_metadata) == 40, "orx_uvc_metadata must be 40 bytes");
ORX_STATIC_ASSERT(offsetof(orx_uvc_metadata, flags) == 36, "uvc flags at 36");
ORX_STATIC_ASSERT(sizeof(orx_pipeline_config) == 16, "orx_pipeline_config must be 16 bytes");
ORX_STATIC_ASSERT(sizeof(orx_pipeline_statistics) == 56, "orx_pipeline_statistics must be 56 bytes");
ORX_STATIC_ASSERT(sizeof(orx_image_view) == 40, "orx_image_view must be 40 bytes");
ORX_STATIC_ASSERT(sizeof(orx_temporal_filter_config) == 24, "orx_temporal_filter_config must be 24 bytes");
ORX_STATIC_ASSERT(sizeof(orx_point_cloud_filter_config) == 20, "orx_point_cloud_filter_config must be 20 bytes");
ORX_STATIC_ASSERT(sizeof(orx_file_service_info) == 64, "orx_file_service_info must be 64 bytes");
ORX_STATIC_ASSERT(sizeof(orx_stereo_calibration) == 792, "orx_stereo_calibration must be 792 bytes");

/* Sizes the library needs for each record (the size word may be larger, never smaller). */
#define ORX_DEVICE_INFO_SIZE 168u
#define ORX_STREAM_PROFILE_SIZE 32u
#define ORX_NATIVE_PROFILE_SIZE 124u
#define ORX_INTRINSICS_SIZE 32u
#define ORX_DEPTH_FILTER_CONFIG_SIZE 24u
#define ORX_EXPOSURE_CONFIG_SIZE 24u
#define ORX_FIRMWARE_INFO_SIZE 40u
#define ORX_DEVICE_CLOCK_SIZE 40u
#define ORX_TEMPERATURE_SIZE 16u
#define ORX_IMU_SAMPLE_SIZE 32u
#define ORX_ILLUMINATION_SIZE 12u
#define ORX_FRAME_INFO_SIZE 88u
#define ORX_SYNC_METADATA_SIZE 24u
#define ORX_UVC_METADATA_SIZE 40u
#define ORX_PIPELINE_CONFIG_SIZE 16u
#define ORX_PIPELINE_STATISTICS_SIZE 56u
#define ORX_IMAGE_VIEW_SIZE 40u
#define ORX_TEMPORAL_FILTER_CONFIG_SIZE 24u
#define ORX_POINT_CLOUD_FILTER_CONFIG_SIZE 20u
#define ORX_FILE_SERVICE_INFO_SIZE 64u
#define ORX_STEREO_CALIBRATION_SIZE 792u

/* ---- Callbacks ---------------------------------------------------------------------------- */

/* Called on the context's monitor thread, without any library lock held, when cameras left
 * (removed) or arrived (added). The arrays are valid only during the call. The callback may call
 * any function of the context, including orx_context_set_device_changed_callback and
 * orx_context_destroy. */
typedef void (*orx_device_changed_callback)(const orx_device_info* removed, size_t removed_count,
                                            const orx_device_info* added, size_t added_count, void* user);

/* Upload and download progress: bytes done so far, total bytes, the caller's pointer. */
typedef void (*orx_upload_progress_callback)(uint64_t done, uint64_t total, void* user);

/* ---- Conventions: errors, names, versions, capture transport (any thread) ------------------ */

/* The calling thread's last error text; never null; unchanged by successful calls. */
ORX_API const char* orx_get_last_error(void);
/* Static names; "UNKNOWN" for values outside the enumeration. Never fail. */
ORX_API const char* orx_status_name(orx_status status);
ORX_API const char* orx_stream_kind_name(uint32_t kind);
ORX_API const char* orx_pixel_format_name(uint32_t format);
ORX_API const char* orx_metadata_source_name(uint32_t source);
/* "0.1.0"; the record version accepted (1). */
ORX_API const char* orx_get_version(void);
ORX_API uint32_t orx_get_abi_version(void);
/* "auto" or "" (0), "ncm" (1), "uvc" (2), case-sensitive; anything else is refused. */
ORX_API orx_status orx_set_capture_transport(const char* name);
ORX_API uint32_t orx_get_capture_transport(void);

/* ---- Context and devices ------------------------------------------------------------------ */

/* Creates a context and enumerates the attached cameras; the caller destroys it. */
ORX_API orx_status orx_context_create(orx_context** out_context);
/* Re-enumerates; on failure the previous list stays. Does not call the device-changed callback. */
ORX_API orx_status orx_context_refresh(orx_context* context);
/* Stops the monitor and frees the context; null is ignored. Safe from inside the callback. */
ORX_API void orx_context_destroy(orx_context* context);
ORX_API size_t orx_context_get_device_count(const orx_context* context);
ORX_API orx_status orx_context_get_device_info(const orx_context* context, size_t index, orx_device_info* out_info);
/* Opens a private copy of a listed camera; the caller releases it with orx_device_release.
 * The handle stays valid after the context is refreshed or destroyed. */
ORX_API orx_status orx_context_open_device(orx_context* context, size_t index, orx_device** out_device);
ORX_API orx_status orx_context_open_device_by_serial(orx_context* context, const char* serial, orx_device** out_device);
/* Starts (callback set, interval >= 20 ms) or stops (null callback) the hot-plug monitor thread. */
ORX_API orx_status orx_context_set_device_changed_callback(orx_context* context, uint32_t interval_ms,
                                                           orx_device_changed_callback callback, void* user);

ORX_API void orx_device_release(orx_device* device);
ORX_API orx_status orx_device_get_info(const orx_device* device, orx_device_info* out_info);

/* ---- Profiles, intrinsics and runtime controls (one thread per device handle) -------------- */

ORX_API size_t orx_device_get_profile_count(const orx_device* device);
ORX_API orx_status orx_device_get_profile(const orx_device* device, size_t index, orx_stream_profile* out_profile);
ORX_API orx_status orx_device_get_native_profile(const orx_device* device, size_t index,
                                                 orx_native_profile* out_profile);
ORX_API orx_status orx_device_get_intrinsics(const orx_device* device, size_t index, orx_intrinsics* out_intrinsics);

ORX_API orx_status orx_device_get_depth_filter(const orx_device* device, orx_depth_filter_config* out);
ORX_API orx_status orx_device_set_depth_filter(orx_device* device, const orx_depth_filter_config* config);
ORX_API orx_status orx_device_get_exposure(const orx_device* device, orx_exposure_config* out);
ORX_API orx_status orx_device_set_exposure(orx_device* device, const orx_exposure_config* config);
ORX_API orx_status orx_device_get_firmware_info(const orx_device* device, orx_firmware_info* out);
ORX_API orx_status orx_device_get_clock(const orx_device* device, orx_device_clock* out);
ORX_API orx_status orx_device_get_temperature(const orx_device* device, orx_temperature* out);
ORX_API orx_status orx_device_get_imu_sample(const orx_device* device, orx_imu_sample* out);
ORX_API orx_status orx_device_get_illumination(const orx_device* device, orx_illumination* out);
ORX_API orx_status orx_device_set_illumination(orx_device* device, const orx_illumination* request);

/* ---- Streams, frames and the strict pipeline ---------------------------------------------- */

/* Streams: one profile of a device captured on its own. A stream handle is used by one thread at a time. */

/* Opens a stream for the device's first profile equal to `profile` in kind, format, size and rate (stride
 * not compared). *out receives a caller-owned handle (close with orx_stream_close); not started yet. */
ORX_API orx_status orx_device_open_stream(const orx_device* device, const orx_stream_profile* profile,
                                          orx_stream** out);
/* As orx_device_open_stream, for the profile at `profile_index`. */
ORX_API orx_status orx_device_open_stream_by_index(const orx_device* device, size_t profile_index, orx_stream** out);
/* Starts capturing. */
ORX_API orx_status orx_stream_start(orx_stream* stream);
/* Waits up to timeout_ms for the next frame; on OK the caller owns one reference (orx_frame_release).
 * TIMEOUT: nothing yet; other statuses are capture failures. */
ORX_API orx_status orx_stream_read_frame(orx_stream* stream, uint32_t timeout_ms, orx_frame** out);
/* Stops capturing; the stream may be started again. */
ORX_API orx_status orx_stream_stop(orx_stream* stream);
/* Stops and frees the stream; null is ignored. Frames already read stay valid. */
ORX_API void orx_stream_close(orx_stream* stream);

/* Frames: reference-counted and read-only; any thread holding a reference may call these. */

ORX_API orx_status orx_frame_get_info(const orx_frame* frame, orx_frame_info* out);
/* UNSUPPORTED when the frame carries no valid device synchronization metadata. */
ORX_API orx_status orx_frame_get_sync_metadata(const orx_frame* frame, orx_sync_metadata* out);
/* UNSUPPORTED when the frame carries no UVC metadata. */
ORX_API orx_status orx_frame_get_uvc_metadata(const orx_frame* frame, orx_uvc_metadata* out);
/* The payload, valid while the caller holds a reference; null for a null frame or an empty payload. */
ORX_API const void* orx_frame_get_data(const orx_frame* frame);
ORX_API uint64_t orx_frame_get_size(const orx_frame* frame);
/* Drops one reference; the last one frees the frame. Null is ignored. */
ORX_API void orx_frame_release(orx_frame* frame);

/* Strict pipeline: device-synchronized FrameSets of a primary stream (depth or pseudo colour) and both
 * infrared streams. Handles are caller-owned from create to destroy; any thread may call. */

/* Profile indices may be ORX_PROFILE_INDEX_AUTO. *out receives the pipeline, not started. */
ORX_API orx_status orx_pipeline_create_with_profiles(orx_context* context, size_t device_index,
                                                     size_t primary_profile_index, size_t left_profile_index,
                                                     size_t right_profile_index, const orx_pipeline_config* config,
                                                     orx_pipeline** out);
ORX_API orx_status orx_pipeline_create(orx_context* context, size_t device_index, const orx_pipeline_config* config,
                                       orx_pipeline** out);
ORX_API orx_status orx_pipeline_create_with_primary(orx_context* context, size_t device_index,
                                                    size_t primary_profile_index, const orx_pipeline_config* config,
                                                    orx_pipeline** out);
/* Opens the three streams and starts their workers. On a failed pipeline this reports the failure: stop first. */
ORX_API orx_status orx_pipeline_start(orx_pipeline* pipeline);
/* Waits up to timeout_ms for the oldest complete FrameSet; the caller owns it (orx_frameset_release). */
ORX_API orx_status orx_pipeline_wait_frameset(orx_pipeline* pipeline, uint32_t timeout_ms, orx_frameset** out);
/* Waits up to timeout_ms for the oldest accepted frame of any stream; the caller owns one reference. */
ORX_API orx_status orx_pipeline_wait_frame(orx_pipeline* pipeline, uint32_t timeout_ms, orx_frame** out);
ORX_API orx_status orx_pipeline_get_statistics(orx_pipeline* pipeline, orx_pipeline_statistics* out);
/* Stops the workers and closes the streams; returns within one read time-out even when a stream stalls.
 * Null is ignored. */
ORX_API void orx_pipeline_stop(orx_pipeline* pipeline);
/* Stops and frees the pipeline; FrameSets and frames handed out stay valid. Null is ignored. */
ORX_API void orx_pipeline_destroy(orx_pipeline* pipeline);

/* FrameSets: used by one thread at a time. */

/* Adds a reference to the member of `stream_kind` (LEFT_IR, RIGHT_IR or the primary kind). */
ORX_API orx_status orx_frameset_get_frame(const orx_frameset* frameset, uint32_t stream_kind, orx_frame** out);
/* The shared sync id; 0 for null. */
ORX_API uint64_t orx_frameset_get_sync_id(const orx_frameset* frameset);
/* Releases the members and frees the FrameSet; null is ignored. */
ORX_API void orx_frameset_release(orx_frameset* frameset);

/* ---- Camera file service over USB (the calling thread; one transport per call) ------------- */
/* Each call opens the camera's file-service interface, runs its exchange and closes it again; a camera
 * without the interface answers UNSUPPORTED with the search's text. Calls block until the camera answers
 * or a time-out expires (up to 120 s for the end of an upload). */

/* HELLO: the service's limits and texts. `out_info` needs size >= ORX_FILE_SERVICE_INFO_SIZE, version 1. */
ORX_API orx_status orx_device_get_file_service_info(const orx_device* device, orx_file_service_info* out_info);
/* Uploads the local file at `path` (UTF-8, 1 byte to 256 MiB) as `kind` with its SHA-256 digest; `finish`
 * (0 or 1) travels with the final request. `progress` (may be null) is called on this thread with (0, size)
 * once the camera accepted the upload, then after every acknowledged chunk. `message` (null only with
 * capacity 0) is cleared first and receives the camera's final text, cut to fit and NUL-terminated. */
ORX_API orx_status orx_device_upload_file(const orx_device* device, uint32_t kind, const char* path, uint32_t finish,
                                          orx_upload_progress_callback progress, void* user, char* message,
                                          size_t message_capacity);
/* One raw request with request id 1 (payload at most 1 MiB) and its response data. `response_length`
 * (may be null) gets the full data length even when it exceeds the capacity (then INVALID_ARGUMENT). */
ORX_API orx_status orx_device_file_service_request(const orx_device* device, uint8_t opcode, const void* payload,
                                                   size_t payload_length, void* response, size_t response_capacity,
                                                   size_t* response_length);
/* The camera's information text (key=value lines), NUL-terminated, at most capacity - 1 bytes; on any
 * failure the buffer holds the empty text. */
ORX_API orx_status orx_device_get_info_text(const orx_device* device, char* text, size_t capacity);
/* Downloads the camera's file of `kind` (only ORX_FILE_KIND_CALIBRATION: calibration.tar.gz) to `path`. */
ORX_API orx_status orx_device_download_file(const orx_device* device, uint32_t kind, const char* path,
                                            orx_upload_progress_callback progress, void* user, char* message,
                                            size_t message_capacity);
/* Not available in this build: answers UNSUPPORTED (arguments are still checked). */
ORX_API orx_status orx_device_fetch_calibration(const orx_device* device, const char* output_path);

/* ---- Depth and 8-bit image filters (any thread; a temporal filter one thread at a time) ------
 * Stateless filters work on caller buffers laid out row by row and never allocate; the temporal
 * filter allocates once, at creation. */

typedef uint32_t orx_color_map;
enum { ORX_COLOR_MAP_GREY = 0, ORX_COLOR_MAP_TURBO = 1, ORX_COLOR_MAP_VIRIDIS = 2, ORX_COLOR_MAP_MAGMA = 3 };

/* Bytes an RGBA8 image of this geometry needs: 4 x width + stride x (height - 1). */
ORX_API orx_status orx_image_rgba8_size(uint32_t width, uint32_t height, uint32_t stride, uint64_t* out_size);
/* OK when depth is non-null, width and height are non-zero and count == width x height. */
ORX_API orx_status orx_depth_check_geometry(const uint16_t* depth, uint64_t count, uint32_t width, uint32_t height);
/* Writes count RGB triplets: 0 is black, near_mm is level 255, far_mm level 1 of the colour map. */
ORX_API orx_status orx_depth_colorize(const uint16_t* depth, uint64_t count, uint16_t near_mm, uint16_t far_mm,
                                      orx_color_map color_map, uint8_t* rgb, uint64_t rgb_bytes);
/* Maps a GRAY8 or RGBA8 view into an RGBA8 view of the same size; RGBA8 may be mapped in place. */
ORX_API orx_status orx_image_apply_color_map(const orx_image_view* source, orx_color_map color_map,
                                             const orx_image_view* target);
/* Keeps samples in [minimum_mm, maximum_mm] (maximum 0: no upper bound); in place allowed. */
ORX_API orx_status orx_depth_threshold(const uint16_t* source, uint64_t count, uint16_t minimum_mm, uint16_t maximum_mm,
                                       uint16_t* target, uint64_t target_count);
/* Edge-preserving 3x3 median of the neighbours within delta_mm; source and target must not overlap. */
ORX_API orx_status orx_depth_spatial_filter(const uint16_t* source, uint32_t width, uint32_t height, uint16_t delta_mm,
                                            uint16_t* target, uint64_t target_count);
/* One pass of filling interior holes from agreeing neighbour pairs; source and target must not overlap. */
ORX_API orx_status orx_depth_fill_holes(const uint16_t* source, uint32_t width, uint32_t height, uint16_t delta_mm,
                                        uint16_t* target, uint64_t target_count);
/* Creates a temporal filter owned by the caller until orx_temporal_filter_destroy. */
ORX_API orx_status orx_temporal_filter_create(const orx_temporal_filter_config* config,
                                              orx_temporal_filter** out_filter);
/* Blends one frame into the filter's history; source may be the target. */
ORX_API orx_status orx_temporal_filter_apply(orx_temporal_filter* filter, const uint16_t* source, uint64_t count,
                                             uint16_t* target, uint64_t target_count);
/* Forgets the history; null is ignored. */
ORX_API void orx_temporal_filter_reset(orx_temporal_filter* filter);
/* Frees the filter; null is ignored. */
ORX_API void orx_temporal_filter_destroy(orx_temporal_filter* filter);

/* ---- Stereo calibration INI (any thread, at the same time) ----------------------------------
 * Reads stereo_calib.ini strictly: a missing or malformed section, key or number fails with
 * PROTOCOL_ERROR and the reader's text, and the caller's record is then left as it was. */

/* Fills the whole stereo calibration (792 bytes, size word kept) from the file at `path`. */
ORX_API orx_status orx_calibration_load_ini(const char* path, orx_stereo_calibration* out_calibration);
/* Fills the rectified left intrinsics (GDC size, P1 focal lengths and centre) from the file at `path`. */
ORX_API orx_status orx_calibration_load_intrinsics(const char* path, orx_intrinsics* out_intrinsics);

/* ---- Point clouds -------------------------------------------------------------------------- */

/* Intrinsics of the crop rectangle (crop_x, crop_y, crop_width, crop_height) scaled to
 * output_width x output_height. Input and output may be the same record; the output's size and
 * version words are kept. */
ORX_API orx_status orx_intrinsics_adjust(const orx_intrinsics* input, uint32_t crop_x, uint32_t crop_y,
                                         uint32_t crop_width, uint32_t crop_height, uint32_t output_width,
                                         uint32_t output_height, orx_intrinsics* output);
/* One point (x, y, z in metres, camera frame) per pixel of a millimetre Depth16 image; depth 0 and
 * 65535 give NaN points. point_capacity counts points. */
ORX_API orx_status orx_depth_to_point_cloud(const uint16_t* depth, uint64_t count, const orx_intrinsics* intrinsics,
                                            float* points, uint64_t point_capacity);
/* Creates a point-cloud filter owned by the caller until orx_point_cloud_filter_destroy. */
ORX_API orx_status orx_point_cloud_filter_create(const orx_point_cloud_filter_config* config,
                                                 orx_point_cloud_filter** out_filter);
/* One point per pixel: invalid and decimated-away pixels get the configured invalid point. The
 * per-pixel ray table is rebuilt only when the intrinsics change. */
ORX_API orx_status orx_point_cloud_filter_apply(orx_point_cloud_filter* filter, const uint16_t* depth, uint64_t count,
                                                const orx_intrinsics* intrinsics, float* points,
                                                uint64_t point_capacity);
/* Forgets the ray table and its intrinsics; null is ignored. */
ORX_API void orx_point_cloud_filter_reset(orx_point_cloud_filter* filter);
/* Frees the filter and its table; null is ignored. */
ORX_API void orx_point_cloud_filter_destroy(orx_point_cloud_filter* filter);

#ifdef __cplusplus
}
#endif

#endif /* ORX_H */
