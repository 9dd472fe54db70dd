/* A C program that knows only the public header: creates a context, lists cameras with their
 * profiles and intrinsics, and waits for a hot-plug event after a camera file is added to a
 * temporary ORX_SIM_DIR. Exit code 0 on success. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "orx.h"

/* Guards g_added, which on_change writes and the polling loop in main reads. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Serial of the first added camera from the latest change callback. Being static, it starts as all
   zero bytes until a callback fills it. */
static char g_added[32];

/* Change callback handed to the library. It keeps only the first added serial and ignores
   removals, so a change that adds nothing leaves g_added as it was. */
static void on_change(const orx_device_info* removed, size_t removed_count, const orx_device_info* added,
                      size_t added_count, void* user) {
  (void)removed;
  (void)removed_count;
  (void)user;
  pthread_mutex_lock(&g_mutex);
  if (added_count > 0) {
    /* snprintf cuts to 31 characters plus the terminator; the 19-character serials used here fit
       whole. */
    snprintf(g_added, sizeof g_added, "%s", added[0].serial);
  }
  pthread_mutex_unlock(&g_mutex);
}

/* A failed check prints the condition with the library's last error and returns 1 from main at
   once, skipping the cleanup at the end. */
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: %s failed (%s)\n", __FILE__, __LINE__, #cond, orx_get_last_error()); \
      return 1;                                                                                    \
    }                                                                                              \
  } while (0)

int main(void) {
  char dir[] = "/tmp/orx-c-consumer-XXXXXX";
  /* mkdtemp replaces the XXXXXX tail in place, so dir then holds the real directory name used for
     every path below. */
  CHECK(mkdtemp(dir) != NULL);
  /* Set before orx_context_create so the context looks for simulated cameras in this new
     directory. */
  setenv("ORX_SIM_DIR", dir, 1);
  char path[256];
  snprintf(path, sizeof path, "%s/ORX00000000000000C1.toml", dir);
  /* An empty file named after a serial with .toml is enough for one camera, as the device count of
     1 below confirms. */
  FILE* file = fopen(path, "w");
  CHECK(file != NULL);
  fclose(file);

  orx_context* context = NULL;
  CHECK(orx_context_create(&context) == ORX_STATUS_OK);
  CHECK(orx_context_get_device_count(context) == 1);

  orx_device_info info;
  memset(&info, 0, sizeof info);
  /* The size word and ABI version are filled in before every query, as each output record here
     requires. */
  info.size = sizeof info;
  info.version = ORX_ABI_VERSION;
  CHECK(orx_context_get_device_info(context, 0, &info) == ORX_STATUS_OK);
  CHECK(strcmp(info.serial, "ORX00000000000000C1") == 0);

  orx_device* device = NULL;
  CHECK(orx_context_open_device_by_serial(context, info.serial, &device) == ORX_STATUS_OK);
  CHECK(orx_device_get_profile_count(device) == 3);
  for (size_t i = 0; i < 3; ++i) {
    orx_stream_profile profile;
    memset(&profile, 0, sizeof profile);
    profile.size = sizeof profile;
    profile.version = ORX_ABI_VERSION;
    CHECK(orx_device_get_profile(device, i, &profile) == ORX_STATUS_OK);
    printf("profile %zu: %s %s %ux%u@%u\n", i, orx_stream_kind_name(profile.stream_kind),
           orx_pixel_format_name(profile.pixel_format), profile.width, profile.height, profile.fps);
  }
  orx_intrinsics intrinsics;
  memset(&intrinsics, 0, sizeof intrinsics);
  intrinsics.size = sizeof intrinsics;
  intrinsics.version = ORX_ABI_VERSION;
  CHECK(orx_device_get_intrinsics(device, 0, &intrinsics) == ORX_STATUS_OK);
  CHECK(intrinsics.width == 640 && intrinsics.height == 384 && intrinsics.fx > 0.0f);
  orx_device_release(device);

  /* From here on, files added to dir are reported through on_change. The second camera's file is
     created only after the callback is registered. */
  CHECK(orx_context_set_device_changed_callback(context, 20, on_change, NULL) == ORX_STATUS_OK);
  snprintf(path, sizeof path, "%s/ORX00000000000000C2.toml", dir);
  file = fopen(path, "w");
  CHECK(file != NULL);
  fclose(file);

  int seen = 0;
  /* Polls every 10 ms for at most 1000 rounds, about ten seconds in all, reading g_added under the
     mutex each time. */
  for (int i = 0; i < 1000 && !seen; ++i) {
    pthread_mutex_lock(&g_mutex);
    seen = strcmp(g_added, "ORX00000000000000C2") == 0;
    pthread_mutex_unlock(&g_mutex);
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  CHECK(seen);
  /* The context is destroyed before its camera files are removed. */
  orx_context_destroy(context);

  /* path still names the C2 file here. Both files must go before rmdir, which only removes an
     empty directory. */
  unlink(path);
  snprintf(path, sizeof path, "%s/ORX00000000000000C1.toml", dir);
  unlink(path);
  rmdir(dir);
  printf("hot-plug seen: ORX00000000000000C2\n");
  return 0;
}
