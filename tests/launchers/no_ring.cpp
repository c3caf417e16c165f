// Runs a program as a container that refuses io_uring would: a seccomp filter answers
// the three io_uring system calls with an error (ENOSYS, or EPERM with -EPERM) and lets
// everything else through. The gateway started this way must serve on its epoll
// fallback; the test command runs the integration tests once more through it
// (GATEWAY_TEST_LAUNCHER), without a setting of the machine's kernel.
//
//   no_ring [-EPERM] PROGRAM ARGS...
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define NO_RING_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NO_RING_ARCH AUDIT_ARCH_AARCH64
#else
#error "no_ring: unknown architecture"
#endif

int main(int argc, char** argv) {
  int error = ENOSYS;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "-EPERM") == 0) {
    error = EPERM;
    first = 2;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: no_ring [-EPERM] PROGRAM ARGS...\n");
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      // Another architecture's system calls have other numbers: refused alike.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NO_RING_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("no_ring: seccomp");
    return 1;
  }
  ::execvp(argv[first], argv + first);
  std::perror("no_ring: exec");
  return 127;
}
