/* A packet relay that plays a long, narrow, lossy line between two TUN
 * devices: every IP packet from one side is delivered to the other after
 * the line's serialisation at its rate, a fixed one-way delay, and with a
 * given probability not at all. A bottleneck queue of one bandwidth-delay
 * product (at least 64 KiB) drops what does not fit, as a router would.
 * Packets, not streams: TCP on both sides sees real delay, rate and loss.
 *
 *   wan_relay TUN_A TUN_B RATE_MBIT DELAY_MS LOSS_PERCENT SEED READY_FILE
 *
 * It creates both TUN devices (IFF_TUN, no packet information) in its own
 * network namespace and writes READY_FILE once they exist; bench/wan then
 * moves each into its namespace (the open descriptors stay attached).
 * Stops on SIGTERM or SIGINT. Built and run by bench/wan. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_PACKET 2048
#define SLOTS 8192

struct packet {
  uint64_t due;  /* ns: when it leaves the line */
  uint16_t size;
  unsigned char data[MAX_PACKET];
};

/* One direction: a ring of packets on the line, in order of their due time. */
struct line {
  int in, out;
  struct packet *ring;
  unsigned head, count;
  uint64_t queued;     /* bytes on the line (serialising or delayed) */
  uint64_t free_at;    /* ns: when the line has sent its last packet */
  uint64_t passed, dropped_loss, dropped_queue;
};

static volatile sig_atomic_t stopping;
static double ns_per_byte;
static uint64_t delay_ns, queue_limit;
static unsigned loss_per_million;

static void on_signal(int sig) { (void)sig; stopping = 1; }

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static int open_tun(const char *name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd < 0) { perror("/dev/net/tun"); exit(1); }
  struct ifreq request;
  memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) < 0) { perror("TUNSETIFF"); exit(1); }
  return fd;
}

/* Reads what has arrived on the line's input and puts it on the line. */
static void take(struct line *l, uint64_t now) {
  for (;;) {
    unsigned char buffer[MAX_PACKET];
    ssize_t got = read(l->in, buffer, sizeof buffer);
    if (got <= 0) return;
    /* Queued bytes that have left the serialiser no longer hold the queue. */
    uint64_t waiting = l->free_at > now ? (uint64_t)((l->free_at - now) / ns_per_byte) : 0;
    if ((uint64_t)rand() % 1000000u < loss_per_million) { l->dropped_loss++; continue; }
    if (waiting + (uint64_t)got > queue_limit || l->count == SLOTS) { l->dropped_queue++; continue; }
    uint64_t start = l->free_at > now ? l->free_at : now;
    l->free_at = start + (uint64_t)(got * ns_per_byte);
    struct packet *p = &l->ring[(l->head + l->count) % SLOTS];
    p->due = l->free_at + delay_ns;
    p->size = (uint16_t)got;
    memcpy(p->data, buffer, (size_t)got);
    l->count++;
    l->queued += (uint64_t)got;
  }
}

/* Delivers the packets whose time has come; returns ns until the next one. */
static int64_t deliver(struct line *l, uint64_t now) {
  while (l->count) {
    struct packet *p = &l->ring[l->head];
    if (p->due > now) return (int64_t)(p->due - now);
    if (write(l->out, p->data, p->size) < 0 && errno != EAGAIN) perror("write");
    l->queued -= p->size;
    l->passed++;
    l->head = (l->head + 1) % SLOTS;
    l->count--;
  }
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: wan_relay TUN_A TUN_B RATE_MBIT DELAY_MS LOSS_PERCENT SEED READY_FILE\n");
    return 2;
  }
  double rate = atof(argv[3]) * 1e6 / 8;  /* bytes per second */
  ns_per_byte = 1e9 / rate;
  delay_ns = (uint64_t)(atof(argv[4]) * 1e6);
  loss_per_million = (unsigned)(atof(argv[5]) * 10000);
  srand((unsigned)atoi(argv[6]));
  queue_limit = (uint64_t)(rate * 2 * atof(argv[4]) / 1000);
  if (queue_limit < 65536) queue_limit = 65536;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  int a = open_tun(argv[1]), b = open_tun(argv[2]);
  struct line lines[2] = {{a, b, 0}, {b, a, 0}};
  for (int i = 0; i < 2; i++) lines[i].ring = calloc(SLOTS, sizeof(struct packet));
  FILE *ready = fopen(argv[7], "w");
  if (ready) { fprintf(ready, "ready\n"); fclose(ready); }

  struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stopping) {
    uint64_t now = now_ns();
    int64_t next = -1;
    for (int i = 0; i < 2; i++) {
      int64_t wait = deliver(&lines[i], now);
      if (wait >= 0 && (next < 0 || wait < next)) next = wait;
    }
    /* Nanosecond timeout: the line's timing is sub-millisecond. */
    if (next < 0) next = 100000000;
    struct timespec timeout = {(time_t)(next / 1000000000), (long)(next % 1000000000)};
    if (ppoll(fds, 2, &timeout, NULL) < 0 && errno != EINTR) break;
    now = now_ns();
    if (fds[0].revents & POLLIN) take(&lines[0], now);
    if (fds[1].revents & POLLIN) take(&lines[1], now);
  }
  for (int i = 0; i < 2; i++) {
    fprintf(stderr, "line %d: %llu passed, %llu lost at random, %llu dropped at the full queue\n", i,
            (unsigned long long)lines[i].passed, (unsigned long long)lines[i].dropped_loss,
            (unsigned long long)lines[i].dropped_queue);
  }
  return 0;
}
