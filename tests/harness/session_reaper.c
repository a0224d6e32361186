// launcher-test-reaper: runs a command as a child subreaper and, once the
// command has ended, ends every process still running below it.
//
//   launcher-test-reaper [--private-network] -- command [args...]
//
// Daemons a test starts (gnome-keyring forks itself away, a web process may
// outlive its parent) are orphaned to this process instead of to init, so
// they stay its descendants whatever they do with their sessions or process
// groups; the clean-up needs no search through the machine's processes.
// They get SIGTERM, and SIGKILL if they are still there after a grace period.
//
// --private-network runs the command in a network namespace of its own, with
// only its own loopback: a port it listens on cannot be taken by any other
// process on the machine. Where the namespace cannot be made (no privilege),
// it says so on standard error and runs in the machine's network.
//
// A signal that ends the reaper (a test driver's time-out) is passed on to
// the command, and the clean-up still runs; if the parent of the reaper
// dies, the reaper gets SIGTERM. The exit status is the command's (128 plus
// the signal when a signal ended it).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxProcs = 65536 };

static pid_t self_pid;

static int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The parent of `pid` from /proc/PID/stat, or -1.
static pid_t parent_of(const char* pid) {
  char path[300], buf[512];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so parse after the
  // last parenthesis.
  char* end = strrchr(buf, ')');
  if (!end) return -1;
  char state;
  int ppid;
  if (sscanf(end + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// Fills `out` with every process below this one; answers how many.
static int descendants(pid_t* out, int cap) {
  static pid_t pids[kMaxProcs], parents[kMaxProcs];
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  for (struct dirent* e; (e = readdir(proc)) && count < kMaxProcs;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t ppid = parent_of(e->d_name);
    if (ppid < 0) continue;
    pids[count] = (pid_t)atoi(e->d_name);
    parents[count] = ppid;
    ++count;
  }
  closedir(proc);
  // Breadth first from this process: each round adds the children of the
  // processes found so far.
  int found = 0, scanned = 0;
  pid_t frontier_parent = self_pid;
  for (;;) {
    for (int i = 0; i < count && found < cap; ++i)
      if (parents[i] == frontier_parent) out[found++] = pids[i];
    if (scanned >= found) break;
    frontier_parent = out[scanned++];
  }
  return found;
}

static void reap_children(void) {
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
}

// Ends every descendant: SIGTERM first, SIGKILL to what is left after the
// grace period. Orphans of the processes ended come back to this one (it is
// their subreaper), so each round sees them.
static void end_descendants(void) {
  static pid_t found[kMaxProcs];
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long grace_ms = 3000;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    reap_children();
    int n = descendants(found, kMaxProcs);
    if (n == 0) return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    int sig = elapsed < grace_ms ? SIGTERM : SIGKILL;
    for (int i = 0; i < n; ++i) kill(found[i], sig);
    // Wake on the next child's end, or look again shortly (a grandchild's
    // end sends this process no signal).
    struct timespec wait = {0, 20 * 1000 * 1000};
    sigtimedwait(&chld, NULL, &wait);
  }
}

// Brings up the namespace's loopback (it starts down).
static int loopback_up(void) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
  return rc;
}

int main(int argc, char** argv) {
  int private_network = 0, i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--private-network") == 0) private_network = 1;
    else if (strcmp(argv[i], "--") == 0) { ++i; break; }
    else break;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: %s [--private-network] -- command [args...]\n", argv[0]);
    return 2;
  }
  self_pid = getpid();
  const pid_t parent = getppid();

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    perror("launcher-test-reaper: making this process a subreaper");
    return 2;
  }
  // Signals are taken synchronously below; the command gets the default
  // dispositions back.
  sigset_t handled, previous;
  sigemptyset(&handled);
  const int signals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (size_t s = 0; s < sizeof signals / sizeof signals[0]; ++s) sigaddset(&handled, signals[s]);
  sigprocmask(SIG_BLOCK, &handled, &previous);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) raise(SIGTERM);  // the parent died before the line above

  if (private_network) {
    if (unshare(CLONE_NEWNET) != 0)
      fprintf(stderr, "launcher-test-reaper: no private network (%s); using the machine's\n", strerror(errno));
    else if (loopback_up() != 0)
      fprintf(stderr, "launcher-test-reaper: bringing up the private loopback: %s\n", strerror(errno));
  }

  pid_t child = fork();
  if (child < 0) {
    perror("launcher-test-reaper: fork");
    return 2;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previous, NULL);
    execvp(argv[i], argv + i);
    fprintf(stderr, "launcher-test-reaper: cannot run %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }

  int code = 0;
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&handled, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      // Pass it on, then clean up without waiting for the command to agree.
      kill(child, info.si_signo);
      code = 128 + info.si_signo;
      break;
    }
    int status;
    pid_t done;
    int finished = 0;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
      if (done == child) {
        code = exit_code(status);
        finished = 1;
      }
    }
    if (finished) break;
  }
  end_descendants();
  return code;
}
