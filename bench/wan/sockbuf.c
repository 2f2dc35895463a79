/* Preloaded into the WAN bed's vde_switch and wirefilter: gives each local datagram socket they
 * open a send buffer of VELMORA_BED_SNDBUF bytes (the kernel doubles it).
 *
 * The two forwarders pass every frame to each other over a local datagram socket, the switch
 * without waiting. With the default buffer (about 80 frames) the queue between them overflows as
 * soon as the filter writes out a millisecond's worth of delayed frames, and the switch drops
 * what does not fit: one frame in ten at 60 MB/s, which the bed would report as the line's
 * capacity. The socket is made inside the program, so the buffer can only be set from within it.
 *
 *   cc -O2 -shared -fPIC -o sockbuf.so sockbuf.c -ldl
 *   LD_PRELOAD=./sockbuf.so VELMORA_BED_SNDBUF=1048576 vde_switch ...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*next)(int, int, int);
    if (!next)
        next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    const int fd = next(domain, type, protocol);
    const char* bytes = getenv("VELMORA_BED_SNDBUF");
    const int size = bytes ? atoi(bytes) : 0;
    /* SO_SNDBUFFORCE passes the system's cap (net.core.wmem_max): the bed runs as root. */
    if (fd >= 0 && domain == AF_UNIX && (type & 0xf) == SOCK_DGRAM && size > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    return fd;
}
