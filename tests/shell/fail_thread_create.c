/* Preloaded into the shell by the start-up test: refuses every thread that asks for a stack of
 * exactly 8 MiB, as a system out of address space would, and lets every other thread start. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    size_t stack_size = 0;
    if (attributes && pthread_attr_getstacksize(attributes, &stack_size) == 0 && stack_size == 8u * 1024u * 1024u)
        return EAGAIN;
    create_fn next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    return next ? next(thread, attributes, start, argument) : EAGAIN;
}
