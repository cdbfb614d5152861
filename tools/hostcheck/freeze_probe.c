/* Preloaded into a GTK host (Ardour's GUI): a 10 ms GLib timeout on the default main context logs
   every gap between its runs longer than $HC_FREEZE_MS (default 30) to $HC_FREEZE_LOG as
   "gap <end, CLOCK_MONOTONIC seconds> <gap ms>". A gap is a time the GUI thread did not get back
   to its main loop: a freeze. Build: gcc -O1 -shared -fPIC -o freeze_probe.so freeze_probe.c
   $(pkg-config --cflags --libs glib-2.0) */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double last;
static double limitMs = 30.0;
static FILE* out;

static double seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double) now.tv_sec + now.tv_nsec / 1e9;
}

static gboolean tick(gpointer unused)
{
    (void) unused;
    const double now = seconds();
    const double gapMs = (now - last) * 1000.0;
    if (gapMs > limitMs && out != NULL)
    {
        fprintf(out, "gap %.6f %.1f\n", now, gapMs);
        fflush(out);
    }
    last = now;
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void start(void)
{
    const char* path = getenv("HC_FREEZE_LOG");
    const char* limit = getenv("HC_FREEZE_MS");
    if (path == NULL)
        return;
    out = fopen(path, "a");
    if (limit != NULL)
        limitMs = atof(limit);
    last = seconds();
    g_timeout_add_full(G_PRIORITY_DEFAULT, 10, tick, NULL, NULL);
}
