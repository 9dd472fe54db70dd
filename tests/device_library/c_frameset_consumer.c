/* A C program that uses only the public header and the shared library: it takes three
 * device-synchronized FrameSets from the default simulated camera and checks what they carry. */
#include <stdio.h>
#include <string.h>

#include "orx.h"

/* On failure, prints what was being checked with the last error and returns 1 from the enclosing
   function, which is either check_set or main. */
#define CHECK(condition, what)                                        \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s failed: %s\n", what, orx_get_last_error()); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

/* Returns 0 when the set passes every check and 1 otherwise. previous_id is 0 for the first set,
   which skips the spacing check. */
static int check_set(orx_frameset* set, uint64_t previous_id) {
  const uint32_t kinds[3] = {ORX_STREAM_KIND_DEPTH, ORX_STREAM_KIND_LEFT_IR, ORX_STREAM_KIND_RIGHT_IR};
  const uint64_t id = orx_frameset_get_sync_id(set);
  CHECK(id % 2 == 1, "depth carries odd ids");
  /* Example: after id 5, id 9 passes with a step of 4, while 8 would already fail the odd check
     above. */
  CHECK(previous_id == 0 || (id > previous_id && (id - previous_id) % 2 == 0), "ids advance by depth periods");
  for (int i = 0; i < 3; ++i) {
    orx_frame* frame = NULL;
    /* Each of the three streams must be present, and its own sync metadata must carry the set's
       id. */
    CHECK(orx_frameset_get_frame(set, kinds[i], &frame) == ORX_STATUS_OK, "member");
    orx_sync_metadata sync;
    memset(&sync, 0, sizeof sync);
    sync.size = sizeof sync;
    sync.version = 1;
    CHECK(orx_frame_get_sync_metadata(frame, &sync) == ORX_STATUS_OK && sync.sync_id == id, "member sync id");
    orx_frame_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.version = 1;
    CHECK(orx_frame_get_info(frame, &info) == ORX_STATUS_OK, "frame info");
    /* The frame's profile must name the expected stream, and the payload size in its info must
       match orx_frame_get_size. */
    CHECK(info.profile.stream_kind == kinds[i] && orx_frame_get_size(frame) == info.payload_size, "member info");
    orx_frame_release(frame);
  }
  return 0;
}

int main(void) {
  orx_context* context = NULL;
  CHECK(orx_context_create(&context) == ORX_STATUS_OK, "context");
  CHECK(orx_context_get_device_count(context) >= 1, "a camera");
  /* Positional initializer: the size word and version come first, as in every record here, then
     the depth stream kind. */
  const orx_pipeline_config config = {sizeof config, 1, ORX_STREAM_KIND_DEPTH, 16};
  orx_pipeline* pipeline = NULL;
  CHECK(orx_pipeline_create(context, 0, &config, &pipeline) == ORX_STATUS_OK, "create");
  CHECK(orx_pipeline_start(pipeline) == ORX_STATUS_OK, "start");
  uint64_t previous = 0;
  for (int n = 0; n < 3; ++n) {
    orx_frameset* set = NULL;
    CHECK(orx_pipeline_wait_frameset(pipeline, 3000, &set) == ORX_STATUS_OK, "wait");
    /* The result is kept rather than returned at once, so the set is still released when a check
       fails. */
    const int failed = check_set(set, previous);
    /* Read before the release, since the set handle is not used after orx_frameset_release. */
    previous = orx_frameset_get_sync_id(set);
    orx_frameset_release(set);
    if (failed) return 1;
  }
  orx_pipeline_statistics stats;
  memset(&stats, 0, sizeof stats);
  stats.size = sizeof stats;
  stats.version = 1;
  /* emitted must count at least the three sets taken above. */
  CHECK(orx_pipeline_get_statistics(pipeline, &stats) == ORX_STATUS_OK && stats.emitted >= 3, "statistics");
  orx_pipeline_destroy(pipeline);
  orx_context_destroy(context);
  printf("3 FrameSets, last sync id %llu\n", (unsigned long long)previous);
  return 0;
}
