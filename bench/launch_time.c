/* Start-up time for bench/compare.sh, measured the same way for every server: the time
 * from just before fork() until a connect() to 127.0.0.1:PORT succeeds, polled every
 * 100 us. A successful connect means the server's listening socket exists; the kernel
 * completes the handshake from then on. The server is then stopped (SIGTERM to its
 * process group, SIGKILL after 5 s) and reaped, so that the port is free for the next run.
 *
 *   launch_time [-C DIR] [-o FILE] PORT -- COMMAND [ARG...]
 *
 * -C runs the command in DIR, -o sends its standard output and error to FILE (appended).
 * Prints the microseconds on standard output. Exit status 0, or 1 when the port is already
 * taken, the server exits or does not accept within 10 s; 2 on bad usage.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t child = 0;

static void on_signal(int sig) {
  if (child > 0) kill(-child, SIGKILL);
  _exit(128 + sig);
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* One connect() attempt; 1 when something accepts on the port. */
static int accepting(const struct sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int ok = connect(fd, (const struct sockaddr*)addr, sizeof *addr) == 0;
  close(fd);
  return ok;
}

/* SIGTERM to the server's process group, SIGKILL after 5 s; reaps the server. */
static void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      kill(-pid, SIGKILL); /* workers that outlived their master */
      return;
    }
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

static int usage(void) {
  fprintf(stderr, "usage: launch_time [-C DIR] [-o FILE] PORT -- COMMAND [ARG...]\n");
  return 2;
}

int main(int argc, char** argv) {
  const char* dir = NULL;
  const char* out = NULL;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i += 2) {
    if (strcmp(argv[i], "-C") == 0) dir = argv[i + 1];
    else if (strcmp(argv[i], "-o") == 0) out = argv[i + 1];
    else return usage();
  }
  if (i + 2 >= argc || strcmp(argv[i + 1], "--") != 0) return usage();
  char* end = NULL;
  long port = strtol(argv[i], &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return usage();
  char** command = argv + i + 2;

  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (accepting(&addr)) {
    fprintf(stderr, "launch_time: port %ld is already taken\n", port);
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  const double start = now_us();
  pid_t pid = fork();
  if (pid < 0) {
    perror("launch_time: fork");
    return 1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (dir && chdir(dir) != 0) _exit(127);
    if (out) {
      int fd = open(out, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execvp(command[0], command);
    _exit(127);
  }
  setpgid(pid, pid); /* also here, so that stop() finds the group whichever runs first */
  child = pid;

  const struct timespec pause = {0, 100000};
  for (;;) {
    if (accepting(&addr)) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "launch_time: %s exited (status %d) before accepting\n", command[0],
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 1;
    }
    if (now_us() - start > 10e6) {
      fprintf(stderr, "launch_time: %s not accepting on port %ld within 10 s\n", command[0], port);
      stop(pid);
      return 1;
    }
    nanosleep(&pause, NULL);
  }
  const double elapsed = now_us() - start;
  stop(pid);
  printf("%.0f\n", elapsed);
  return 0;
}
