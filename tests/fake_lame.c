/* A stand-in for libmp3lame that records every call in a text log, for the
   tests of the run-time LAME loader. Built without lame_get_lametag_frame
   when FAKE_LAME_NO_TAG is defined. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Implements a handful of LAME encoder calls that produce filler bytes instead of MP3 data and
   append an entry ending in a semicolon to one static log. A test calls fake_lame_reset first to
   clear the log and script the failures, then lets the code under test run, then reads
   fake_lame_log. Log and script are shared by all handles, whose contents are never looked at. The
   letters E, F and T in the output tell encoded, flushed and tag bytes apart. */
static char g_log[1 << 16];
static size_t g_len;
static int g_refuse_params;
static int g_tag_size = 4;
static int g_encode_error;
static int g_flush_error;

static void logf_(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (g_len + 1 < sizeof g_log) {
    int n = vsnprintf(g_log + g_len, sizeof g_log - g_len, fmt, ap);
    if (n > 0) g_len += (size_t)n;
    if (g_len + 1 < sizeof g_log) g_log[g_len++] = ';';
    g_log[g_len] = '\0';
  }
  va_end(ap);
}

/* Nonzero error values are later returned unchanged in place of a byte count. After a reset,
   lame_init and setting two channels leave "init;channels 2;" in the log. */
void fake_lame_reset(int refuse_params, int tag_size, int encode_error, int flush_error) {
  g_len = 0;
  g_log[0] = '\0';
  g_refuse_params = refuse_params;
  g_tag_size = tag_size;
  g_encode_error = encode_error;
  g_flush_error = flush_error;
}

const char* fake_lame_log(void) { return g_log; }

void* lame_init(void) {
  logf_("init");
  return calloc(1, 16);
}
int lame_set_num_channels(void* h, int v) { (void)h; logf_("channels %d", v); return 0; }
int lame_set_in_samplerate(void* h, int v) { (void)h; logf_("rate %d", v); return 0; }
int lame_set_brate(void* h, int v) { (void)h; logf_("brate %d", v); return 0; }
int lame_set_quality(void* h, int v) { (void)h; logf_("quality %d", v); return 0; }
int lame_set_mode(void* h, int v) { (void)h; logf_("mode %d", v); return 0; }
int lame_init_params(void* h) {
  (void)h;
  logf_("init_params");
  return g_refuse_params ? -1 : 0;
}

/* Each chunk gives n / 64 bytes 'E'. */
static int emit(int n, unsigned char* buf, int size) {
  if (g_encode_error) return g_encode_error;
  /* Whole division: 1152 samples give 18 bytes, fewer than 64 give none. */
  int bytes = n / 64;
  if (bytes > size) return -1;
  memset(buf, 'E', (size_t)bytes);
  return bytes;
}

int lame_encode_buffer_interleaved_ieee_float(void* h, const float* pcm, int n, unsigned char* buf, int size) {
  (void)h;
  (void)pcm;
  logf_("interleaved %d size %d", n, size);
  return emit(n, buf, size);
}

int lame_encode_buffer_ieee_float(void* h, const float* l, const float* r, int n, unsigned char* buf, int size) {
  (void)h;
  /* Compares bytes, so 0.0 and -0.0 count as different. */
  int same = memcmp(l, r, sizeof(float) * (size_t)n) == 0;
  logf_("lr %d %s size %d", n, same ? "same" : "diff", size);
  return emit(n, buf, size);
}

int lame_encode_flush(void* h, unsigned char* buf, int size) {
  (void)h;
  logf_("flush size %d", size);
  if (g_flush_error) return g_flush_error;
  memset(buf, 'F', 8);
  return 8;
}

int lame_close(void* h) {
  logf_("close");
  free(h);
  return 0;
}

#ifndef FAKE_LAME_NO_TAG
size_t lame_get_lametag_frame(void* h, unsigned char* buf, size_t size) {
  (void)h;
  size_t i;
  int zeroed = 1;
  /* Must run before the tag is written, since it records whether the caller cleared the buffer. */
  for (i = 0; i < size; ++i) zeroed &= buf[i] == 0;
  logf_("lametag %zu %s", size, zeroed ? "zeroed" : "dirty");
  /* A tag of 4 bytes offered a 2-byte buffer writes nothing, yet 4 is still returned as the size
     needed. */
  if (g_tag_size > 0 && (size_t)g_tag_size <= size) memset(buf, 'T', (size_t)g_tag_size);
  return (size_t)g_tag_size;
}
#endif
