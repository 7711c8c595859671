// Whole-process start-up, as a user waits for it, for two commands side by side.
//
//   process_start window RUNS "PROGRAM_A ARGS" "PROGRAM_B ARGS"
//       from exec until the X server maps the program's first window
//       (MapNotify seen on the root window), and until the program first
//       draws into a window (the first frame: a Damage event on one of its
//       windows), then the program is ended;
//   process_start exit RUNS "PROGRAM_A ARGS" "PROGRAM_B ARGS"
//       from exec until the program has exited.
//
// The two commands alternate run by run, so a drift of the machine weighs on
// both alike; the report gives the median and best of each and the ratio of
// the medians, and the spread of the ratio within each pair of neighbouring
// runs (its median and quartiles), which a drift of the machine between
// minutes does not widen. Commands are split on spaces (they are the bench's
// own).
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> split(const std::string &command)
{
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

pid_t spawn(const std::vector<std::string> &words, bool quiet)
{
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "não foi possível iniciar %s: %s\n", argv[0], std::strerror(rc));
        std::exit(1);
    }
    return pid;
}

struct Watcher {
    xcb_connection_t *conn = nullptr;
    uint8_t damage_event = 0;
    std::vector<xcb_damage_damage_t> damages;

    Watcher()
    {
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn)) {
            std::fprintf(stderr, "sem servidor X (DISPLAY)\n");
            std::exit(1);
        }
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn, screen->root, XCB_CW_EVENT_MASK, &mask);
        const xcb_query_extension_reply_t *damage = xcb_get_extension_data(conn, &xcb_damage_id);
        if (!damage || !damage->present) {
            std::fprintf(stderr, "o servidor X não tem a extensão DAMAGE\n");
            std::exit(1);
        }
        damage_event = damage->first_event + XCB_DAMAGE_NOTIFY;
        std::free(xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
        xcb_flush(conn);
    }
    ~Watcher() { xcb_disconnect(conn); }

    void drain()
    {
        while (xcb_generic_event_t *e = xcb_poll_for_event(conn))
            std::free(e);
        for (xcb_damage_damage_t d : damages)
            xcb_damage_destroy(conn, d);
        damages.clear();
        xcb_flush(conn);
    }

    enum class Seen { map, frame };

    // Waits for the next top-level window to be mapped, or for the first
    // drawing into a top-level window created since the last drain(); false
    // after 20 s. Every new window is watched from its creation, before
    // anything can be drawn into it (windows that cannot be drawn into only
    // give an error, which is ignored).
    bool wait_for(Seen what)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(conn)) {
                const uint8_t type = e->response_type & 0x7f;
                if (type == XCB_CREATE_NOTIFY) {
                    const xcb_damage_damage_t d = xcb_generate_id(conn);
                    xcb_damage_create(conn, d, reinterpret_cast<xcb_create_notify_event_t *>(e)->window,
                                      XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                    damages.push_back(d);
                    xcb_flush(conn);
                }
                const bool seen = what == Seen::map ? type == XCB_MAP_NOTIFY : type == damage_event;
                std::free(e);
                if (seen)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
            ::poll(&p, 1, int(left));
        }
    }
};

struct Run {
    double wall_ms;
    double frame_ms; // exec → first frame drawn (window mode)
    double cpu_ms; // user + system time of the program up to its first frame (window mode) or its end: what a busy machine does not inflate
};

double cpu_ms(const rusage &u)
{
    return 1e3 * (u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-3 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

Run run_once(const std::string &mode, const std::vector<std::string> &words, Watcher *watcher)
{
    if (watcher)
        watcher->drain();
    const auto start = Clock::now();
    const pid_t pid = spawn(words, true);
    double ms = 0, frame_ms = 0;
    if (mode == "window") {
        if (!watcher->wait_for(Watcher::Seen::map)) {
            std::fprintf(stderr, "%s não mostrou janela em 20 s\n", words[0].c_str());
            ::kill(pid, SIGKILL);
            std::exit(1);
        }
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!watcher->wait_for(Watcher::Seen::frame)) {
            std::fprintf(stderr, "%s não desenhou a janela em 20 s\n", words[0].c_str());
            ::kill(pid, SIGKILL);
            std::exit(1);
        }
        frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Stopped at once, so its CPU time stays that of reaching the first
        // frame.
        ::kill(pid, SIGSTOP);
    }
    int status = 0;
    rusage usage{};
    if (mode == "window") {
        rusage stopped{};
        ::wait4(pid, &status, WUNTRACED, &stopped);
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
    } else {
        ::wait4(pid, &status, 0, &usage);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s terminou com erro\n", words[0].c_str());
            std::exit(1);
        }
    }
    // Let the X server and the kernel settle before the next start.
    ::usleep(150 * 1000);
    return {ms, frame_ms, cpu_ms(usage)};
}

struct Stats {
    double median;
    double best;
};

Stats stats(const std::vector<Run> &runs, double Run::*field)
{
    std::vector<double> v;
    for (const Run &r : runs)
        v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front()};
}

// The ratio a/b within each pair of runs made one after the other: its
// median and its first and third quartiles.
struct Spread {
    double q1, median, q3;
};

Spread paired_ratio(const std::vector<Run> &a, const std::vector<Run> &b, double Run::*field)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(a[i].*field / b[i].*field);
    std::sort(r.begin(), r.end());
    const auto at = [&](double q) { return r[std::min(r.size() - 1, static_cast<std::size_t>(q * (r.size() - 1) + 0.5))]; };
    return {at(0.25), at(0.5), at(0.75)};
}

// What a line of the report names: the program's file name and its
// arguments, cut to the column's width.
std::string label(const std::vector<std::string> &words)
{
    std::string text = words[0].substr(words[0].find_last_of('/') + 1);
    for (std::size_t i = 1; i < words.size(); ++i)
        text += " " + words[i];
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || (std::string(argv[1]) != "window" && std::string(argv[1]) != "exit")) {
        std::fprintf(stderr, "uso: %s window|exit EXECUÇÕES \"PROGRAMA_A ARGS\" \"PROGRAMA_B ARGS\"\n", argv[0]);
        return 1;
    }
    const std::string mode = argv[1];
    const int runs = std::max(1, std::atoi(argv[2]));
    const std::vector<std::string> a = split(argv[3]), b = split(argv[4]);
    Watcher *watcher = mode == "window" ? new Watcher : nullptr;
    // One warm-up run of each: the page cache, not the first read from disk.
    run_once(mode, a, watcher);
    run_once(mode, b, watcher);
    std::vector<Run> ta, tb;
    for (int i = 0; i < runs; ++i) {
        ta.push_back(run_once(mode, a, watcher));
        tb.push_back(run_once(mode, b, watcher));
    }
    delete watcher;
    const Stats sa = stats(ta, &Run::wall_ms), sb = stats(tb, &Run::wall_ms);
    const Stats ca = stats(ta, &Run::cpu_ms), cb = stats(tb, &Run::cpu_ms);
    std::printf("%-40s mediana %7.1f ms  melhor %7.1f ms  (CPU: mediana %7.1f ms)\n", label(a).c_str(), sa.median, sa.best,
                ca.median);
    std::printf("%-40s mediana %7.1f ms  melhor %7.1f ms  (CPU: mediana %7.1f ms)\n", label(b).c_str(), sb.median, sb.best,
                cb.median);
    std::printf("razão (medianas): %.2fx   razão do tempo de CPU: %.2fx\n", sa.median / sb.median, ca.median / cb.median);
    const Spread pw = paired_ratio(ta, tb, &Run::wall_ms);
    std::printf("razão em cada par de execuções: mediana %.2fx, quartis %.2fx–%.2fx\n", pw.median, pw.q1, pw.q3);
    if (mode == "window") {
        const Stats fa = stats(ta, &Run::frame_ms), fb = stats(tb, &Run::frame_ms);
        std::printf("primeiro quadro desenhado: %s mediana %.1f ms, %s mediana %.1f ms, razão %.2fx\n",
                    label(a).c_str(), fa.median, label(b).c_str(), fb.median, fa.median / fb.median);
        const Spread pf = paired_ratio(ta, tb, &Run::frame_ms);
        std::printf("primeiro quadro, em cada par: mediana %.2fx, quartis %.2fx–%.2fx\n", pf.median, pf.q1, pf.q3);
    }
    return 0;
}
