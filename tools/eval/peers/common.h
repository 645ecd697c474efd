/* Shared plumbing of the peer drivers: the job list, raw float files and the
 * clock. Every driver reads a list of "input<TAB>output" lines (raw native
 * float32 mono files), processes each input from a fresh state in 10 ms
 * frames and prints one line per job:
 *   ok<TAB>output<TAB>seconds spent processing (set-up not included)
 *   fail<TAB>output<TAB>reason
 * A driver that cannot set itself up at all prints "init-failed<TAB>reason"
 * and exits with status 3, so the caller can skip that system. */
#ifndef EVAL_PEERS_COMMON_H
#define EVAL_PEERS_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static inline double peer_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Reads a whole raw float32 file; returns NULL on failure. */
static inline float* peer_read_floats(const char* path, size_t* count) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (bytes < 0) {
    fclose(f);
    return NULL;
  }
  size_t n = (size_t)bytes / sizeof(float);
  float* data = (float*)malloc(n ? n * sizeof(float) : sizeof(float));
  if (data && fread(data, sizeof(float), n, f) != n) {
    free(data);
    data = NULL;
  }
  fclose(f);
  *count = n;
  return data;
}

static inline int peer_write_floats(const char* path, const float* data, size_t count) {
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  size_t written = fwrite(data, sizeof(float), count, f);
  fclose(f);
  return written == count ? 0 : -1;
}

/* Splits one list line into its two paths, in place. Returns 0 on success. */
static inline int peer_parse_job(char* line, char** in, char** out) {
  line[strcspn(line, "\r\n")] = '\0';
  char* tab = strchr(line, '\t');
  if (!tab || tab == line || tab[1] == '\0') return -1;
  *tab = '\0';
  *in = line;
  *out = tab + 1;
  return 0;
}

/* Reads list lines until one names a readable input: then returns 1 with its
   output path and samples (the caller frees them). Lines that are not jobs
   are skipped; unreadable inputs are reported as failed jobs. Returns 0 at
   the end of the list. */
static inline int peer_next_job(FILE* list, char* line, int size, char** out, float** samples,
                                size_t* count) {
  while (fgets(line, size, list)) {
    char* in;
    if (peer_parse_job(line, &in, out) != 0) continue;
    *samples = peer_read_floats(in, count);
    if (*samples) return 1;
    printf("fail\t%s\tcannot read %s\n", *out, in);
  }
  return 0;
}

#endif
