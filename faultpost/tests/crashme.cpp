// A program that arms the crash hook as the edge server does, holds a lock file and a port on
// 127.0.0.1, and then crashes the way its first argument names.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cu_util.h"
#include "faultpost_hook.h"

namespace {

volatile int g_zero = 0;

__attribute__((noinline)) void crash_segv() {
  volatile int* nowhere = reinterpret_cast<volatile int*>(16);
  *nowhere = 1;
}

__attribute__((noinline)) int crash_fpe() { return 10 / g_zero; }

__attribute__((noinline)) int crash_bus() {
  char path[] = "/tmp/crashme.XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  return page[0];  // past the end of an empty file
}

__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_zero == 0) return overflow(depth + 1) + frame[0];
  return frame[0];
}

// The workers crash only once all of them exist, so that the dump holds every one.
pthread_barrier_t g_workers_made;

void* segv_worker(void*) {
  pthread_barrier_wait(&g_workers_made);
  crash_segv();
  return nullptr;
}

void overflow_worker(void*) { overflow(0); }

// Busy in the allocator or in stdio (holding their locks) while another thread crashes.
void* malloc_loop(void*) {
  for (;;) {
    void* volatile p = malloc(64);
    free(p);
  }
  return nullptr;
}

void* printf_loop(void*) {
  FILE* sink = fopen("/dev/null", "w");
  for (;;) fprintf(sink, "busy %d\n", g_zero);
  return nullptr;
}

void* idle(void*) {
  for (;;) pause();
  return nullptr;
}

// A large process for the benchmark: 200 threads and 1 GiB of written heap, crashing when its
// standard input gives a line.
void crash_when_told() {
  for (int i = 0; i < 200; ++i) {
    pthread_t t;
    pthread_create(&t, nullptr, idle, nullptr);
  }
  const size_t heap = size_t{1} << 30;
  char* volatile block = static_cast<char*>(malloc(heap));
  for (size_t i = 0; i < heap; i += 4096) block[i] = static_cast<char>(i);
  printf("ready\n");
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin)) crash_segv();
}

void crash_by(const std::string& mode) {
  if (mode == "bench") crash_when_told();
  if (mode == "overflow-worker") {
    cu_CreateThread(nullptr, 512 * 1024, overflow_worker, nullptr);
    pause();
  }
  if (mode == "segv-busy-malloc" || mode == "segv-busy-printf") {
    pthread_t t;
    pthread_create(&t, nullptr, mode == "segv-busy-malloc" ? malloc_loop : printf_loop, nullptr);
    usleep(100000);  // let it get going; the crash comes either way
    crash_segv();
  }
  if (mode == "segv" || mode == "segv-chained-abort") crash_segv();
  if (mode == "abort") abort();
  if (mode == "fpe") crash_fpe();
  if (mode == "bus") crash_bus();
  if (mode == "ill") __builtin_trap();
  if (mode == "overflow") overflow(0);
  if (mode == "segv-thread" || mode == "two-threads") {
    pthread_t t[2];
    const int n = mode == "two-threads" ? 2 : 1;
    pthread_barrier_init(&g_workers_made, nullptr, n);
    for (int i = 0; i < n; ++i) pthread_create(&t[i], nullptr, segv_worker, nullptr);
    for (int i = 0; i < n; ++i) pthread_join(t[i], nullptr);
  }
}

void abort_on_signal(int) { abort(); }

// A handler in place before the hook, which the hook runs after its report: one that aborts, as
// a sanitizer runtime or another crash handler may.
void install_aborting_segv_handler() {
  struct sigaction action = {};
  action.sa_handler = abort_on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

std::string own_folder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string(argv[1]) == "segv-chained-abort") install_aborting_segv_handler();
  void* hook = dlopen((own_folder() + "/libfaultpost.so").c_str(), RTLD_NOW);
  auto init = hook ? reinterpret_cast<faultpost_InitMishap_fn>(dlsym(hook, "InitMishap")) : nullptr;
  printf("armed %d\n", init ? init("crashme", "1.0", "crashme") : -1);
  const int lock = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 4;
  printf("port %d\n", ntohs(addr.sin_port));
  fflush(stdout);
  crash_by(argv[1]);
  return 0;
}
