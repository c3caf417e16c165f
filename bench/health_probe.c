/* The health probe's latency under someone else's load, for bench/compare.sh: sends
 * GET PATH to 127.0.0.1:PORT at a fixed RATE per second for SECONDS on one keep-alive
 * connection (opened again after a failure) and reports the latency percentiles.
 *
 *   health_probe PORT PATH RATE SECONDS
 *
 * The requests go out on a fixed schedule, and each latency is counted from the time its
 * request was due, not from when it was sent: when the server stalls, every request that
 * fell due during the stall shows the wait, as a user polling at that rate would see it.
 * (A client that sends the next request only after the last answer would record one slow
 * sample for the whole stall, and at full speed would add load of its own.)
 *
 * Answers must be 200 with a Content-Length body; anything else, and a read or connect
 * that takes over 5 s, counts as an error. Prints a line for people and then
 * "RESULT requests=N errors=N p50_us=N p99_us=N max_us=N". Exit status 0 when at least
 * one request succeeded, 1 otherwise, 2 on bad usage.
 */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBufferSize = 16384, kTimeoutMs = 5000 };

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static void sleep_until_us(double when) {
  struct timespec ts;
  ts.tv_sec = (time_t)(when / 1e6);
  ts.tv_nsec = (long)((when - (double)ts.tv_sec * 1e6) * 1e3);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0) {
  }
}

static int open_connection(const struct sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)addr, sizeof *addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/* Reads more of the answer into buf[*len..]; 0 on success. */
static int read_more(int fd, char* buf, size_t* len) {
  struct pollfd p = {fd, POLLIN, 0};
  if (*len >= kBufferSize || poll(&p, 1, kTimeoutMs) != 1) return -1;
  ssize_t n = read(fd, buf + *len, kBufferSize - *len);
  if (n <= 0) return -1;
  *len += (size_t)n;
  return 0;
}

/* One request and its answer on fd. 0 when the answer is a complete 200; sets *keep to
 * whether the connection may carry the next request. */
static int exchange(int fd, const char* request, size_t request_len, int* keep) {
  if (write(fd, request, request_len) != (ssize_t)request_len) return -1;
  char buf[kBufferSize + 1];
  size_t len = 0;
  char* head_end = NULL;
  while (!head_end) {
    if (read_more(fd, buf, &len) != 0) return -1;
    buf[len] = '\0';
    head_end = strstr(buf, "\r\n\r\n");
  }
  size_t head_len = (size_t)(head_end - buf) + 4;
  if (strncmp(buf, "HTTP/1.1 200 ", 13) != 0 && strncmp(buf, "HTTP/1.0 200 ", 13) != 0) return -1;
  long body = -1;
  *keep = strncmp(buf, "HTTP/1.1", 8) == 0;
  for (char* line = strstr(buf, "\r\n"); line && line < head_end; line = strstr(line + 2, "\r\n")) {
    char* name = line + 2;
    if (strncasecmp(name, "Content-Length:", 15) == 0) body = strtol(name + 15, NULL, 10);
    if (strncasecmp(name, "Connection:", 11) == 0 && strncasecmp(name + 11, " close", 6) == 0) {
      *keep = 0;
    }
  }
  if (body < 0 || (size_t)body > kBufferSize - head_len) return -1;
  while (len < head_len + (size_t)body) {
    if (read_more(fd, buf, &len) != 0) return -1;
  }
  return len == head_len + (size_t)body ? 0 : -1;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double percentile(const double* sorted, size_t n, double p) {
  if (n == 0) return 0;
  size_t i = (size_t)(p * (double)(n - 1) + 0.5);
  return sorted[i < n ? i : n - 1];
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: health_probe PORT PATH RATE SECONDS\n");
    return 2;
  }
  long port = strtol(argv[1], NULL, 10);
  const char* path = argv[2];
  double rate = strtod(argv[3], NULL);
  double seconds = strtod(argv[4], NULL);
  if (port < 1 || port > 65535 || path[0] != '/' || strlen(path) > 1024 || rate <= 0 ||
      rate > 100000 || seconds <= 0 || seconds > 86400) {
    fprintf(stderr, "usage: health_probe PORT PATH RATE SECONDS\n");
    return 2;
  }
  char request[1200];
  int request_len = snprintf(request, sizeof request,
                             "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%ld\r\n\r\n", path, port);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  size_t planned = (size_t)(rate * seconds);
  double* latency = malloc((planned + 1) * sizeof *latency);
  if (!latency) return 1;
  size_t done = 0, errors = 0;
  const double period = 1e6 / rate;
  const double start = now_us();
  int fd = -1;
  for (size_t k = 0; k < planned; ++k) {
    const double due = start + (double)k * period;
    sleep_until_us(due);
    int keep = 0;
    if (fd < 0) fd = open_connection(&addr);
    if (fd >= 0 && exchange(fd, request, (size_t)request_len, &keep) == 0) {
      latency[done++] = now_us() - due;
    } else {
      ++errors;
      keep = 0;
    }
    if (!keep && fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  qsort(latency, done, sizeof *latency, compare);
  double p50 = percentile(latency, done, 0.50), p99 = percentile(latency, done, 0.99);
  double max = done ? latency[done - 1] : 0;
  printf("health_probe: %zu requests at %.0f/s, %zu errors, latency p50 %.0f us, p99 %.0f us, "
         "max %.0f us\n", done, rate, errors, p50, p99, max);
  printf("RESULT requests=%zu errors=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f\n", done, errors, p50,
         p99, max);
  free(latency);
  return done > 0 ? 0 : 1;
}
