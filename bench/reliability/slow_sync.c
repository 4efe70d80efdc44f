/* LD_PRELOAD shim for the load checks, never linked into the service: every fsync
 * and fdatasync of the process takes SLOW_SYNC_MS (20) milliseconds more, as on a
 * common disk, whose sync is that slow while this machine's virtual one is often
 * fast. With SLOW_SYNC_COUNT=FILE, FILE holds the number of syncs so far, so that a
 * check can count syncs per stored note.
 * Built by common.sh: gcc -O2 -shared -fPIC -o slow_sync.so slow_sync.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static long delay_ms = -1;
static int count_fd = -1;
static atomic_long syncs;

__attribute__((constructor)) static void init(void) {
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  const char *ms = getenv("SLOW_SYNC_MS");
  delay_ms = ms ? atol(ms) : 20;
  const char *file = getenv("SLOW_SYNC_COUNT");
  if (file && *file) count_fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

static void before_sync(void) {
  long n = atomic_fetch_add(&syncs, 1) + 1;
  if (count_fd >= 0) {
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", n);
    /* Overwritten in place: a reader sees the latest count, never a half line. */
    if (pwrite(count_fd, text, (size_t)len, 0) < 0) {}
  }
  if (delay_ms > 0) {
    struct timespec t = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {}
  }
}

int fsync(int fd) {
  before_sync();
  return real_fsync(fd);
}

int fdatasync(int fd) {
  before_sync();
  return real_fdatasync(fd);
}
