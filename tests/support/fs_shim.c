/* Test support, loaded with LD_PRELOAD: file systems that are slow or lock
 * differently, for a program that runs on the local disk of the test.
 *
 * A slow flush, as on a USB stick, a hard disk or a network home:
 *   QD_SHIM_SLOW_FSYNC_MS     fsync, fdatasync and syncfs sleep this long
 *                             before they do their work;
 *   QD_SHIM_SLOW_FSYNC_MATCH  only for descriptors whose path contains this
 *                             text (every descriptor when unset);
 *   QD_SHIM_SLOW_FSYNC_WHEN   only while a file of this path exists.
 *   QD_SHIM_FSYNC_LOG         a file that gets one line per delayed flush
 *                             (appended, with the descriptor's path).
 * A failing flush, as on a disk that reports a write error:
 *   QD_SHIM_FSYNC_FAIL_MATCH  fsync, fdatasync and syncfs fail with EIO for
 *                             descriptors whose path contains this text.
 *
 * Locks (QD_SHIM_LOCKS):
 *   nfs          flock is emulated with byte-range locks, as an NFS client
 *                does: an exclusive one needs a descriptor open for writing
 *                (EBADF otherwise);
 *   flock-local  flock succeeds and locks nothing, as flock locks that stay
 *                on one client of a network file system while the writer
 *                works on another; byte-range locks work;
 *   none         no locks at all: flock and every fcntl lock command fail
 *                with ENOLCK, as on a file system without locking.
 *
 * Files that never answer, as on a hard-mounted network share whose server
 * went away:
 *   QD_SHIM_HANG_OPEN_MATCH   open and openat of paths that contain this
 *                             text block;
 *   QD_SHIM_HANG_READ_MATCH   read, pread and readv of descriptors whose
 *                             path contains this text block;
 *   QD_SHIM_HANG_WHEN         only while a file of this path exists: a call
 *                             blocks from then on until it is removed (for
 *                             good when unset);
 *   QD_SHIM_OPEN_LOG          a file that gets one line per open of a path
 *                             that contains QD_SHIM_OPEN_LOG_MATCH (appended,
 *                             before the call blocks or is made).
 *
 * Renames and links (QD_SHIM_RENAMES):
 *   no-noreplace renameat2 with RENAME_NOREPLACE fails with EINVAL, as on
 *                file systems that do not know it (some network and FUSE
 *                file systems);
 *   no-links     that, and link and linkat fail with EPERM, as on FAT. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

static int fd_path(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return -1;
  out[n] = '\0';
  return 0;
}

static void maybe_slow(int fd) {
  const char *ms = getenv("QD_SHIM_SLOW_FSYNC_MS");
  if (ms == NULL || atol(ms) <= 0) return;
  const char *when = getenv("QD_SHIM_SLOW_FSYNC_WHEN");
  struct stat st;
  if (when != NULL && stat(when, &st) != 0) return;
  char path[4096];
  if (fd_path(fd, path, sizeof path) != 0) path[0] = '\0';
  const char *match = getenv("QD_SHIM_SLOW_FSYNC_MATCH");
  if (match != NULL && strstr(path, match) == NULL) return;
  const int saved = errno;
  const char *log = getenv("QD_SHIM_FSYNC_LOG");
  if (log != NULL) {
    FILE *f = fopen(log, "ae");
    if (f != NULL) {
      fprintf(f, "%s\n", path);
      fclose(f);
    }
  }
  const long total = atol(ms);
  struct timespec left = {total / 1000, (total % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

static int should_fail(int fd) {
  const char *match = getenv("QD_SHIM_FSYNC_FAIL_MATCH");
  char path[4096];
  if (match == NULL || fd_path(fd, path, sizeof path) != 0) return 0;
  if (strstr(path, match) == NULL) return 0;
  errno = EIO;
  return 1;
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))next_symbol("fsync");
  maybe_slow(fd);
  return should_fail(fd) ? -1 : real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))next_symbol("fdatasync");
  maybe_slow(fd);
  return should_fail(fd) ? -1 : real(fd);
}

int syncfs(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))next_symbol("syncfs");
  maybe_slow(fd);
  return should_fail(fd) ? -1 : real(fd);
}

static int lock_mode_is(const char *mode) {
  const char *m = getenv("QD_SHIM_LOCKS");
  return m != NULL && strcmp(m, mode) == 0;
}

static int is_lock_command(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
         cmd == F_OFD_GETLK;
}

typedef int (*fcntl_fn)(int, int, ...);

static int call_fcntl(const char *name, int fd, int cmd, void *arg) {
  static fcntl_fn real_fcntl, real_fcntl64;
  fcntl_fn *slot = strcmp(name, "fcntl64") == 0 ? &real_fcntl64 : &real_fcntl;
  if (*slot == NULL) *slot = (fcntl_fn)next_symbol(name);
  if (*slot == NULL) *slot = (fcntl_fn)next_symbol("fcntl");
  if (lock_mode_is("none") && is_lock_command(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  return (*slot)(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return call_fcntl("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return call_fcntl("fcntl64", fd, cmd, arg);
}

int flock(int fd, int op) {
  static int (*real)(int, int);
  if (real == NULL) real = (int (*)(int, int))next_symbol("flock");
  if (lock_mode_is("none")) {
    errno = ENOLCK;
    return -1;
  }
  if (lock_mode_is("flock-local")) return 0;
  if (lock_mode_is("nfs") && (op & LOCK_EX) != 0) {
    static fcntl_fn real_fcntl;
    if (real_fcntl == NULL) real_fcntl = (fcntl_fn)next_symbol("fcntl");
    const int flags = real_fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  return real(fd, op);
}

/* ---- files that never answer ---- */

static int hang_active(void) {
  const char *when = getenv("QD_SHIM_HANG_WHEN");
  struct stat st;
  return when == NULL || stat(when, &st) == 0;
}

/* Blocks while the hang is active (for good without QD_SHIM_HANG_WHEN). */
static void hang(void) {
  const int saved = errno;
  while (hang_active()) {
    struct timespec t = {0, 50 * 1000000L};
    nanosleep(&t, NULL);
  }
  errno = saved;
}

static void log_open(const char *path) {
  const char *log = getenv("QD_SHIM_OPEN_LOG");
  const char *match = getenv("QD_SHIM_OPEN_LOG_MATCH");
  if (log == NULL || match == NULL || path == NULL || strstr(path, match) == NULL) return;
  const int saved = errno;
  FILE *f = fopen(log, "ae");
  if (f != NULL) {
    fprintf(f, "%s\n", path);
    fclose(f);
  }
  errno = saved;
}

static void before_open(const char *path) {
  log_open(path);
  const char *match = getenv("QD_SHIM_HANG_OPEN_MATCH");
  if (match != NULL && path != NULL && strstr(path, match) != NULL) hang();
}

static void before_read(int fd) {
  const char *match = getenv("QD_SHIM_HANG_READ_MATCH");
  if (match == NULL) return;
  char path[4096];
  const int saved = errno;
  const int known = fd_path(fd, path, sizeof path) == 0;
  errno = saved;
  if (known && strstr(path, match) != NULL) hang();
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define QD_OPEN_SHIM(name)                                                  \
  int name(const char *path, int flags, ...) {                              \
    static int (*real)(const char *, int, ...);                             \
    if (real == NULL) real = (int (*)(const char *, int, ...))next_symbol(#name); \
    va_list ap;                                                             \
    va_start(ap, flags);                                                    \
    const mode_t mode = mode_arg(flags, ap);                                \
    va_end(ap);                                                             \
    before_open(path);                                                      \
    return real(path, flags, mode);                                         \
  }
QD_OPEN_SHIM(open)
QD_OPEN_SHIM(open64)

#define QD_OPENAT_SHIM(name)                                                \
  int name(int dir, const char *path, int flags, ...) {                     \
    static int (*real)(int, const char *, int, ...);                        \
    if (real == NULL) real = (int (*)(int, const char *, int, ...))next_symbol(#name); \
    va_list ap;                                                             \
    va_start(ap, flags);                                                    \
    const mode_t mode = mode_arg(flags, ap);                                \
    va_end(ap);                                                             \
    before_open(path);                                                      \
    return real(dir, path, flags, mode);                                    \
  }
QD_OPENAT_SHIM(openat)
QD_OPENAT_SHIM(openat64)

ssize_t read(int fd, void *buf, size_t n) {
  static ssize_t (*real)(int, void *, size_t);
  if (real == NULL) real = (ssize_t (*)(int, void *, size_t))next_symbol("read");
  before_read(fd);
  return real(fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (real == NULL) real = (ssize_t (*)(int, void *, size_t, off_t))next_symbol("pread");
  before_read(fd);
  return real(fd, buf, n, offset);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (real == NULL) real = (ssize_t (*)(int, void *, size_t, off_t))next_symbol("pread64");
  before_read(fd);
  return real(fd, buf, n, offset);
}

ssize_t readv(int fd, const struct iovec *iov, int count) {
  static ssize_t (*real)(int, const struct iovec *, int);
  if (real == NULL) real = (ssize_t (*)(int, const struct iovec *, int))next_symbol("readv");
  before_read(fd);
  return real(fd, iov, count);
}

static int renames_mode_is(const char *mode) {
  const char *m = getenv("QD_SHIM_RENAMES");
  return m != NULL && strcmp(m, mode) == 0;
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
  static int (*real)(int, const char *, int, const char *, unsigned int);
  if (real == NULL) real = (int (*)(int, const char *, int, const char *, unsigned int))next_symbol("renameat2");
  if ((flags & RENAME_NOREPLACE) != 0 && (renames_mode_is("no-noreplace") || renames_mode_is("no-links"))) {
    errno = EINVAL;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int link(const char *oldpath, const char *newpath) {
  static int (*real)(const char *, const char *);
  if (real == NULL) real = (int (*)(const char *, const char *))next_symbol("link");
  if (renames_mode_is("no-links")) {
    errno = EPERM;
    return -1;
  }
  return real(oldpath, newpath);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
  static int (*real)(int, const char *, int, const char *, int);
  if (real == NULL) real = (int (*)(int, const char *, int, const char *, int))next_symbol("linkat");
  if (renames_mode_is("no-links")) {
    errno = EPERM;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}
