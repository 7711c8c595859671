// Preloaded into a Qt program (LD_PRELOAD) to time the phases of its start,
// from the moment the libraries are loaded: their initialisation and main()
// up to QApplication, its constructor, building the window (until the first
// QWidget::show), and show until the window is mapped (xcb_map_window), each
// with the main thread's own CPU time beside it (the rest of a phase is
// waiting), the number of times that thread went to sleep to wait, and the
// page faults taken in it. It also sums the time and calls
// of the font-configuration and FreeType functions run before the map, where
// most of a window's own start-up goes, and of the waits for the X server's
// replies and for blocking session-bus calls. One line per run is appended to
// $STARTUP_PHASES_OUT; bench/startup_phases.sh runs the programs and prints
// the medians.
//
// Only calls that cross a shared-library boundary can be timed this way:
// the program's calls into Qt, and Qt's calls into fontconfig and FreeType.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

// The clock, the main thread's own CPU time (what a phase spends beyond it,
// it waited: for the X server, the session bus, the disk, a lock) and the
// process's page faults since the exec (all threads; each costs the kernel a
// trap, and on a virtual machine more), at the moments between the phases.
struct moment {
    double ms, cpu_ms;
    long faults, waits;
};
static struct moment started, qapp_begin, qapp_end, first_show, mapped;
static int reported;

enum { FC_INIT, FC_PARSE, FC_BUILD, FC_SUBSTITUTE, FC_MATCH, FC_SORT, FC_LIST, FT_FACE, FT_GLYPH, X_REPLY, BUS_CALL, CALLS };
static const char *call_names[CALLS] = {"FcInit",       "FcConfigParseAndLoad", "FcConfigBuildFonts", "FcConfigSubstitute",
                                        "FcFontMatch",  "FcFontSort",           "FcFontList",         "FT_New_Face",
                                        "FT_Load_Glyph", "xcb_wait_for_reply", "dbus_send_with_reply_and_block"};
static double call_ms[CALLS];
static int call_count[CALLS];

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double cpu_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static long faults(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

// The times the main thread gave up its CPU to wait (a lock, a reply, the
// disk).
static long waits(void)
{
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

static void mark(struct moment *m)
{
    m->ms = now_ms();
    m->cpu_ms = cpu_ms();
    m->faults = faults();
    m->waits = waits();
}

__attribute__((constructor)) static void begin(void)
{
    mark(&started);
}

static void *real(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "startup_phases: %s not found\n", name);
        abort();
    }
    return f;
}

static void report(void)
{
    if (reported)
        return;
    reported = 1;
    const char *path = getenv("STARTUP_PHASES_OUT");
    FILE *out = path ? fopen(path, "a") : stderr;
    if (!out)
        return;
    const struct moment *at[] = {&started, &qapp_begin, &qapp_end, &first_show, &mapped};
    static const char *phases[] = {"antes_qapp", "qapp", "janela", "show_mapa"};
    for (int i = 0; i < 4; ++i)
        fprintf(out, "%s=%.3f cpu_%s=%.3f faltas_%s=%ld esperas_%s=%ld ", phases[i], at[i + 1]->ms - at[i]->ms, phases[i],
                at[i + 1]->cpu_ms - at[i]->cpu_ms, phases[i], at[i + 1]->faults - at[i]->faults, phases[i],
                at[i + 1]->waits - at[i]->waits);
    fprintf(out, "total=%.3f cpu_total=%.3f faltas_total=%ld esperas_total=%ld", mapped.ms - started.ms,
            mapped.cpu_ms - started.cpu_ms, mapped.faults, mapped.waits - started.waits);
    for (int i = 0; i < CALLS; ++i)
        fprintf(out, " %s=%.3f/%d", call_names[i], call_ms[i], call_count[i]);
    fputc('\n', out);
    if (out != stderr)
        fclose(out);
}

// Times one call of a wrapped function, unless the map was already reported.
#define TIMED(index, call)                                                                                             \
    double t0 = now_ms();                                                                                              \
    __typeof__(call) value_ = call;                                                                                    \
    if (!reported) {                                                                                                   \
        call_ms[index] += now_ms() - t0;                                                                               \
        ++call_count[index];                                                                                           \
    }                                                                                                                  \
    return value_;

typedef void (*qapp_ctor)(void *, int *, char **, int);

static void construct_qapp(const char *symbol, void *self, int *argc, char **argv, int flags)
{
    qapp_ctor f = (qapp_ctor)real(symbol);
    mark(&qapp_begin);
    f(self, argc, argv, flags);
    mark(&qapp_end);
}

// QApplication::QApplication(int &, char **, int), as a base (C2) and as a
// complete object (C1).
void _ZN12QApplicationC2ERiPPci(void *self, int *argc, char **argv, int flags)
{
    construct_qapp("_ZN12QApplicationC2ERiPPci", self, argc, argv, flags);
}

void _ZN12QApplicationC1ERiPPci(void *self, int *argc, char **argv, int flags)
{
    construct_qapp("_ZN12QApplicationC1ERiPPci", self, argc, argv, flags);
}

// QWidget::show()
void _ZN7QWidget4showEv(void *self)
{
    static void (*f)(void *);
    if (!f)
        f = (void (*)(void *))real("_ZN7QWidget4showEv");
    if (!first_show.ms)
        mark(&first_show);
    f(self);
}

typedef struct {
    unsigned int sequence;
} xcb_void_cookie;

xcb_void_cookie xcb_map_window(void *connection, uint32_t window)
{
    static xcb_void_cookie (*f)(void *, uint32_t);
    if (!f)
        f = (xcb_void_cookie(*)(void *, uint32_t))real("xcb_map_window");
    if (!mapped.ms) {
        mark(&mapped);
        report();
    }
    return f(connection, window);
}

int FcInit(void)
{
    static int (*f)(void);
    if (!f)
        f = (int (*)(void))real("FcInit");
    TIMED(FC_INIT, f())
}

int FcConfigParseAndLoad(void *config, const unsigned char *file, int complain)
{
    static int (*f)(void *, const unsigned char *, int);
    if (!f)
        f = (int (*)(void *, const unsigned char *, int))real("FcConfigParseAndLoad");
    TIMED(FC_PARSE, f(config, file, complain))
}

int FcConfigBuildFonts(void *config)
{
    static int (*f)(void *);
    if (!f)
        f = (int (*)(void *))real("FcConfigBuildFonts");
    TIMED(FC_BUILD, f(config))
}

int FcConfigSubstitute(void *config, void *pattern, int kind)
{
    static int (*f)(void *, void *, int);
    if (!f)
        f = (int (*)(void *, void *, int))real("FcConfigSubstitute");
    TIMED(FC_SUBSTITUTE, f(config, pattern, kind))
}

void *FcFontMatch(void *config, void *pattern, void *result)
{
    static void *(*f)(void *, void *, void *);
    if (!f)
        f = (void *(*)(void *, void *, void *))real("FcFontMatch");
    TIMED(FC_MATCH, f(config, pattern, result))
}

void *FcFontSort(void *config, void *pattern, int trim, void *charset, void *result)
{
    static void *(*f)(void *, void *, int, void *, void *);
    if (!f)
        f = (void *(*)(void *, void *, int, void *, void *))real("FcFontSort");
    TIMED(FC_SORT, f(config, pattern, trim, charset, result))
}

void *FcFontList(void *config, void *pattern, void *objects)
{
    static void *(*f)(void *, void *, void *);
    if (!f)
        f = (void *(*)(void *, void *, void *))real("FcFontList");
    TIMED(FC_LIST, f(config, pattern, objects))
}

int FT_New_Face(void *library, const char *path, long index, void *face)
{
    static int (*f)(void *, const char *, long, void *);
    if (!f)
        f = (int (*)(void *, const char *, long, void *))real("FT_New_Face");
    TIMED(FT_FACE, f(library, path, index, face))
}

int FT_Load_Glyph(void *face, unsigned int glyph, int32_t flags)
{
    static int (*f)(void *, unsigned int, int32_t);
    if (!f)
        f = (int (*)(void *, unsigned int, int32_t))real("FT_Load_Glyph");
    TIMED(FT_GLYPH, f(face, glyph, flags))
}

// The X server's answers the program waits for (every reply Qt asks for
// passes here), and the session-bus calls it blocks on.
void *xcb_wait_for_reply(void *connection, unsigned int request, void **error)
{
    static void *(*f)(void *, unsigned int, void **);
    if (!f)
        f = (void *(*)(void *, unsigned int, void **))real("xcb_wait_for_reply");
    TIMED(X_REPLY, f(connection, request, error))
}

void *xcb_wait_for_reply64(void *connection, uint64_t request, void **error)
{
    static void *(*f)(void *, uint64_t, void **);
    if (!f)
        f = (void *(*)(void *, uint64_t, void **))real("xcb_wait_for_reply64");
    TIMED(X_REPLY, f(connection, request, error))
}

void *dbus_connection_send_with_reply_and_block(void *connection, void *message, int timeout, void *error)
{
    static void *(*f)(void *, void *, int, void *);
    if (!f)
        f = (void *(*)(void *, void *, int, void *))real("dbus_connection_send_with_reply_and_block");
    TIMED(BUS_CALL, f(connection, message, timeout, error))
}
