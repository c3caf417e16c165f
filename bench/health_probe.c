/* The health probe's latency under someone else's load, for bench/compare.sh: sends
 * GET PATH to 127.0.0.1:PORT at a fixed RATE per second for SECONDS and reports the
 * latency percentiles.
 *
 *   health_probe PORT PATH RATE SECONDS
 *
 * The requests go out on a fixed schedule, each on a keep-alive connection of the probe's
 * own that is not waiting for an answer (up to kConnections of them, opened as needed),
 * and each latency counts from the time its request was due. So a request never waits
 * behind the probe's own earlier requests, and when the server stalls, every request that
 * fell due during the stall shows the wait, as independent callers polling at that rate
 * would see it. (A client that sends the next request only after the last answer records
 * one slow sample for a whole stall, and one connection that queues its requests turns
 * any answer slower than the period into a backlog that grows for the rest of the run.)
 *
 * Answers must be 200 with a Content-Length body; anything else counts as an error. A
 * request not answered within 5 s of falling due is given up (its connection closed) and
 * counts as a time-out, with those 5 s among the latencies, so that the percentiles do
 * not look better for it. Prints a line for people and then "RESULT requests=N errors=N
 * timeouts=N p50_us=N p99_us=N max_us=N" (requests: latencies counted, time-outs
 * included). Exit status 0 when at least one request was answered, 1 otherwise, 2 on bad
 * usage.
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

enum { kConnections = 64, kBufferSize = 16384 };
static const double kTimeoutUs = 5e6;

struct Slot {
  int fd;          /* -1: no connection */
  int busy;        /* a request is out */
  double due;      /* when that request fell due */
  size_t len;      /* bytes of its answer so far */
  char buf[kBufferSize + 1];
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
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

static void drop(struct Slot* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->busy = 0;
}

/* The answer in s->buf: 1 when it is a complete 200 (*keep: whether the connection may
 * carry another request), 0 when more is to come, -1 when it is anything else. */
static int parse_answer(struct Slot* s, int* keep) {
  s->buf[s->len] = '\0';
  char* head_end = strstr(s->buf, "\r\n\r\n");
  if (!head_end) return s->len < kBufferSize ? 0 : -1;
  size_t head_len = (size_t)(head_end - s->buf) + 4;
  if (strncmp(s->buf, "HTTP/1.1 200 ", 13) != 0 && strncmp(s->buf, "HTTP/1.0 200 ", 13) != 0) {
    return -1;
  }
  long body = -1;
  *keep = strncmp(s->buf, "HTTP/1.1", 8) == 0;
  for (char* line = strstr(s->buf, "\r\n"); line && line < head_end;
       line = strstr(line + 2, "\r\n")) {
    const char* name = line + 2;
    if (strncasecmp(name, "Content-Length:", 15) == 0) body = strtol(name + 15, NULL, 10);
    if (strncasecmp(name, "Connection:", 11) == 0 && strncasecmp(name + 11, " close", 6) == 0) {
      *keep = 0;
    }
  }
  if (body < 0 || (size_t)body > kBufferSize - head_len) return -1;
  if (s->len < head_len + (size_t)body) return 0;
  return s->len == head_len + (size_t)body ? 1 : -1;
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

  static struct Slot slots[kConnections];
  for (int i = 0; i < kConnections; ++i) slots[i].fd = -1;
  const size_t planned = (size_t)(rate * seconds);
  double* latency = malloc((planned + 1) * sizeof *latency);
  if (!latency) return 1;
  size_t sent = 0, done = 0, errors = 0, timeouts = 0;
  const double period = 1e6 / rate;
  const double start = now_us();

  for (;;) {
    double now = now_us();
    /* Send every request that is due, each on a connection that waits for nothing. */
    while (sent < planned && start + (double)sent * period <= now) {
      struct Slot* s = NULL;
      for (int i = 0; i < kConnections && !s; ++i) {
        if (!slots[i].busy) s = &slots[i];
      }
      if (!s) break; /* all busy: the request stays due, its wait counting */
      if (s->fd < 0) s->fd = open_connection(&addr);
      s->due = start + (double)sent * period;
      ++sent;
      if (s->fd < 0 || write(s->fd, request, (size_t)request_len) != (ssize_t)request_len) {
        ++errors;
        drop(s);
        continue;
      }
      s->busy = 1;
      s->len = 0;
    }

    struct pollfd fds[kConnections];
    struct Slot* owner[kConnections];
    int n = 0;
    for (int i = 0; i < kConnections; ++i) {
      if (!slots[i].busy) continue;
      if (now - slots[i].due > kTimeoutUs) {
        ++timeouts;
        latency[done++] = now - slots[i].due;
        drop(&slots[i]);
        continue;
      }
      fds[n].fd = slots[i].fd;
      fds[n].events = POLLIN;
      fds[n].revents = 0;
      owner[n++] = &slots[i];
    }
    if (sent == planned && n == 0) break;
    /* Wake for the next request that falls due, or within 1 ms when all slots are busy. */
    double wait_us = 1000;
    if (sent < planned && start + (double)sent * period > now) {
      wait_us = start + (double)sent * period - now;
    }
    struct timespec wait = {(time_t)(wait_us / 1e6), (long)(wait_us * 1e3) % 1000000000L};
    if (ppoll(fds, (nfds_t)n, &wait, NULL) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      struct Slot* s = owner[i];
      int keep = 0, state = -1;
      ssize_t got = read(s->fd, s->buf + s->len, kBufferSize - s->len);
      if (got > 0) {
        s->len += (size_t)got;
        state = parse_answer(s, &keep);
      }
      if (state == 0) continue;
      if (state == 1) {
        latency[done++] = now_us() - s->due;
        s->busy = 0;
        if (!keep) drop(s);
      } else {
        ++errors;
        drop(s);
      }
    }
  }
  for (int i = 0; i < kConnections; ++i) drop(&slots[i]);

  qsort(latency, done, sizeof *latency, compare);
  double p50 = percentile(latency, done, 0.50), p99 = percentile(latency, done, 0.99);
  double max = done ? latency[done - 1] : 0;
  printf("health_probe: %zu requests at %.0f/s, %zu errors, %zu time-outs, latency p50 %.0f us, "
         "p99 %.0f us, max %.0f us\n", done, rate, errors, timeouts, p50, p99, max);
  printf("RESULT requests=%zu errors=%zu timeouts=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f\n", done,
         errors, timeouts, p50, p99, max);
  free(latency);
  return done > timeouts ? 0 : 1;
}
