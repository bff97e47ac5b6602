/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Name look-ups that fail or hang on demand, for a process started with this
 * library in LD_PRELOAD (the soak's demo). Built for the tests only.
 *
 * TARSIO_RESOLVE_FAULT_FILE names a control file, read at every look-up of a
 * host name (numeric addresses need no name server and are never touched);
 * its first word:
 *   fail   the look-up fails at once with EAI_AGAIN (the name server cannot
 *          be reached);
 *   hang   the look-up waits while the file says so (at most a minute), as
 *          with a name server that does not answer, then resolves;
 *   anything else, or no file: resolves as usual.
 * Each look-up it fails or holds appends "fail" or "hang" and a newline to
 * the control file's name followed by ".hits", so the driver can count them.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

/* The longest a look-up is held, whatever the file says. */
#define RESOLVE_FAULT_HANG_MAX_MS 60000
/* How often a held look-up reads the file again. */
#define RESOLVE_FAULT_POLL_MS 50

typedef int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

/* The control file's first word ("" when there is none). */
static void read_mode(const char *path, char *mode, size_t room) {
    mode[0] = '\0';
    FILE *f = fopen(path, "re");
    if (f == NULL) return;
    char format[16];
    snprintf(format, sizeof(format), "%%%zus", room - 1);
    if (fscanf(f, format, mode) != 1) mode[0] = '\0';
    fclose(f);
}

static void note_hit(const char *path, const char *what) {
    char hits[4096];
    if (snprintf(hits, sizeof(hits), "%s.hits", path) >= (int)sizeof(hits)) return;
    FILE *f = fopen(hits, "ae");
    if (f == NULL) return;
    fprintf(f, "%s\n", what);
    fclose(f);
}

static int is_numeric(const char *host) {
    unsigned char addr[sizeof(struct in6_addr)];
    return host == NULL || inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
    getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    if (real == NULL) return EAI_SYSTEM;
    const char *path = getenv("TARSIO_RESOLVE_FAULT_FILE");
    if (path == NULL || is_numeric(node)) return real(node, service, hints, res);
    char mode[16];
    read_mode(path, mode, sizeof(mode));
    if (strcmp(mode, "fail") == 0) {
        note_hit(path, "fail");
        return EAI_AGAIN;
    }
    if (strcmp(mode, "hang") == 0) {
        note_hit(path, "hang");
        const struct timespec poll = {0, RESOLVE_FAULT_POLL_MS * 1000000L};
        for (int waited = 0; waited < RESOLVE_FAULT_HANG_MAX_MS; waited += RESOLVE_FAULT_POLL_MS) {
            nanosleep(&poll, NULL);
            read_mode(path, mode, sizeof(mode));
            if (strcmp(mode, "hang") != 0) break;
        }
    }
    return real(node, service, hints, res);
}
