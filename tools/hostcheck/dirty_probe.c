/* Preloaded into ardour7-lua (Ardour 7.3 on Debian 12, x86-64), whose Lua has no Session:dirty():
   - logs every call of Session::set_dirty() with its time, the dirty flag before it and its
     callers to $HC_DIRTY_LOG, then calls Ardour's own;
   - Session:route_by_name("hc-dirty?") logs the session's dirty flag there ("query dirty=0|1").
   The flag is bit 0 of Session::_state_of_the_state, read at the offset Ardour's own set_dirty()
   reads it (0x1e30 in this build; check with gdb's "disassemble" on another build).
   Functions are 16-byte aligned: Ardour binds set_dirty() as a member function pointer, whose
   low bit would mark it virtual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define STATE_OFFSET 0x1e30
#define ALIGNED __attribute__((aligned(16)))

static int dirtyFlag(void* session)
{
    return *(const int*) ((const char*) session + STATE_OFFSET) & 1;
}

static FILE* openLog(void)
{
    const char* path = getenv("HC_DIRTY_LOG");
    return path != NULL ? fopen(path, "a") : NULL;
}

static double seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double) now.tv_sec + now.tv_nsec / 1e9;
}

ALIGNED void _ZN6ARDOUR7Session9set_dirtyEv(void* session)
{
    static void (*real)(void*) = NULL;
    if (real == NULL)
        real = (void (*)(void*)) dlsym(RTLD_NEXT, "_ZN6ARDOUR7Session9set_dirtyEv");
    FILE* log = openLog();
    if (log != NULL)
    {
        void* frames[8];
        const int count = backtrace(frames, 8);
        char** names = backtrace_symbols(frames, count);
        fprintf(log, "set_dirty %.6f was=%d", seconds(), dirtyFlag(session));
        for (int i = 1; names != NULL && i < count; ++i)
            fprintf(log, " | %s", names[i]);
        fprintf(log, "\n");
        free(names);
        fclose(log);
    }
    real(session);
}

/* boost::shared_ptr<Route> Session::route_by_name(std::string) const: sret, this, string. */
struct CxxString
{
    const char* data;
    size_t size;
};

ALIGNED void* _ZNK6ARDOUR7Session13route_by_nameENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    void* result, void* session, struct CxxString* name)
{
    static void* (*real)(void*, void*, struct CxxString*) = NULL;
    if (real == NULL)
        real = (void* (*)(void*, void*, struct CxxString*)) dlsym(
            RTLD_NEXT, "_ZNK6ARDOUR7Session13route_by_nameENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    if (name->size == 9 && memcmp(name->data, "hc-dirty?", 9) == 0)
    {
        FILE* log = openLog();
        if (log != NULL)
        {
            fprintf(log, "query %.6f dirty=%d\n", seconds(), dirtyFlag(session));
            fclose(log);
        }
    }
    return real(result, session, name);
}
