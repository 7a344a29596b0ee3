/* Loaded into the program under test with LD_PRELOAD: the name lookup of one host (QV_SLOW_LOOKUP_HOST) waits
 * QV_SLOW_LOOKUP_SECONDS (20 unless set), as with a resolver that stopped answering, and then answers as for
 * 127.0.0.1. Before it waits it creates the file QV_SLOW_LOOKUP_MARK, so that a test knows the lookup is
 * held. Every other lookup, and a numeric-only one of that name, goes on to the system's getaddrinfo at once.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*lookup_function)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
    lookup_function next = (lookup_function)dlsym(RTLD_NEXT, "getaddrinfo");
    const char* slow = getenv("QV_SLOW_LOOKUP_HOST");
    /* A numeric-only question never waits for a resolver. */
    const int numeric = hints != NULL && (hints->ai_flags & AI_NUMERICHOST);
    if (node != NULL && slow != NULL && !numeric && strcmp(node, slow) == 0) {
        const char* mark = getenv("QV_SLOW_LOOKUP_MARK");
        if (mark != NULL) {
            int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
        }
        const char* seconds = getenv("QV_SLOW_LOOKUP_SECONDS");
        sleep(seconds != NULL ? (unsigned)atoi(seconds) : 20u);
        node = "127.0.0.1";
    }
    return next(node, service, hints, result);
}
