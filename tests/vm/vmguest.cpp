// vmguest: the small helper that the VM test's guest init runs beside the
// programs under test. Every line it prints starts with "@@ ", the guest's
// monotonic clock in seconds (millisecond resolution) and a tag, so that the
// host can order and time everything that happened in the guest on one clock.
//
//   vmguest mark TEXT...               prints one marker line
//   vmguest stamp TAG [FILE]           copies standard input line by line to
//                                      standard output as "@@ T TAG | line",
//                                      and to FILE (plain) when given
//   vmguest watch [FILE]               prints "@@ T W cards=LIST" at start and
//                                      whenever the card numbers listed in
//                                      /proc/asound/cards change, also to FILE
//                                      (plain); runs until killed
//   vmguest cpu PID...                 prints the CPU time each process has
//                                      used since it started
//   vmguest wait-card N present|gone S waits until card N is listed (or not),
//                                      at most S seconds; exit 0, or 1 on timeout
//   vmguest wait-seq FILE S TEXT...    waits until FILE holds lines that
//                                      contain the TEXTs in this order (others
//                                      between them), at most S seconds
//   vmguest ctl N                      prints every control of card N with its
//                                      values, read through alsa-lib
//   vmguest now                        prints the monotonic clock (seconds)
//   vmguest sleep-until T [D]          sleeps until the monotonic clock reads
//                                      T + D seconds
//
// Built by tests/vm/run.sh for the guest only; nothing of the daemon is used.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

constexpr long VMGUEST_POLL_NS = 10 * 1000 * 1000;  // wait poll period
constexpr int WATCH_IDLE_MS = 500;     // card list re-read without any kernel event
constexpr int WATCH_BURST_MS = 5;      // re-read period for a while after an event
constexpr double WATCH_BURST_S = 1.5;  // how long after an event

static double mono_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void marker(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void marker(const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("@@ %.3f %s\n", mono_seconds(), text);
    fflush(stdout);
}

static void poll_pause()
{
    timespec ts = {0, VMGUEST_POLL_NS};
    nanosleep(&ts, nullptr);
}

// The card numbers at the start of the cards file's entry lines, as
// "0,1" ("none" when the list is empty or cannot be read).
static std::string card_list()
{
    std::string list;
    FILE* f = fopen("/proc/asound/cards", "r");
    if (!f) return "none";
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned n;
        if (sscanf(line, " %u [", &n) != 1) continue;
        if (!list.empty()) list += ",";
        list += std::to_string(n);
    }
    fclose(f);
    return list.empty() ? "none" : list;
}

static bool card_listed(unsigned card)
{
    std::string list = "," + card_list() + ",";
    return list.find("," + std::to_string(card) + ",") != std::string::npos;
}

static int cmd_stamp(const char* tag, const char* path)
{
    FILE* copy = nullptr;
    if (path) {
        copy = fopen(path, "a");
        if (!copy) {
            marker("%s stamp cannot open %s: %s", tag, path, strerror(errno));
            return 1;
        }
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        marker("%s | %s", tag, line);
        if (copy) {
            fprintf(copy, "%s\n", line);
            fflush(copy);
        }
    }
    free(line);
    if (copy) fclose(copy);
    return 0;
}

// Device events (uevents) wake the watcher: the card list changes right
// around them, so it is re-read every few milliseconds for a while after
// each event and only twice a second otherwise. This keeps the watcher's
// CPU use near nothing while the daemon streams, and still catches a change
// within a few milliseconds.
static int uevent_socket()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    if (bind(fd, (sockaddr*)&addr, sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int cmd_watch(const char* path)
{
    FILE* copy = path ? fopen(path, "a") : nullptr;
    if (path && !copy) {
        marker("W cannot open %s: %s", path, strerror(errno));
        return 1;
    }
    int fd = uevent_socket();
    if (fd < 0) marker("W no uevent socket (%s): polling", strerror(errno));
    std::string last;
    double burst_until = 0;
    for (;;) {
        std::string now = card_list();
        if (now != last) {
            marker("W cards=%s", now.c_str());
            if (copy) {
                fprintf(copy, "cards=%s\n", now.c_str());
                fflush(copy);
            }
            last = now;
        }
        bool burst = fd < 0 || mono_seconds() < burst_until;
        if (fd < 0) {
            poll_pause();
            continue;
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, burst ? WATCH_BURST_MS : WATCH_IDLE_MS) > 0) {
            char msg[8192];
            while (recv(fd, msg, sizeof msg, MSG_DONTWAIT) > 0) {
            }
            burst_until = mono_seconds() + WATCH_BURST_S;
        }
    }
}

// CPU seconds (user + system) and seconds since the start of a process.
static int cmd_cpu(int count, char** pids)
{
    // The whole CPU first, in clock ticks since boot: user nice system idle
    // iowait irq softirq.
    FILE* st = fopen("/proc/stat", "r");
    char all[256] = "";
    if (st && fgets(all, sizeof all, st)) {
        all[strcspn(all, "\n")] = '\0';
        marker("CPU all %s", all + 5);
    }
    if (st) fclose(st);
    double uptime = 0;
    FILE* f = fopen("/proc/uptime", "r");
    if (!f || fscanf(f, "%lf", &uptime) != 1) uptime = 0;
    if (f) fclose(f);
    long hz = sysconf(_SC_CLK_TCK);
    for (int i = 0; i < count; i++) {
        std::string path = std::string("/proc/") + pids[i] + "/stat";
        char buf[1024] = {0};
        f = fopen(path.c_str(), "r");
        size_t got = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
        if (f) fclose(f);
        const char* end = strrchr(buf, ')');
        const char* start = strchr(buf, '(');
        unsigned long long utime = 0, stime = 0, started = 0;
        // Fields after the name: state is field 3, utime 14, stime 15, starttime 22.
        if (!got || !end || !start ||
            sscanf(end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d "
                            "%*d %*d %llu", &utime, &stime, &started) != 3) {
            marker("CPU pid=%s unreadable", pids[i]);
            continue;
        }
        std::string comm(start + 1, end);
        double cpu = (double)(utime + stime) / hz;
        double alive = uptime - (double)started / hz;
        marker("CPU pid=%s %s %.2f s over %.2f s (%.0f %%)", pids[i], comm.c_str(), cpu, alive,
               alive > 0 ? 100.0 * cpu / alive : 0.0);
    }
    return 0;
}

static int cmd_wait_card(unsigned card, bool present, double seconds)
{
    double end = mono_seconds() + seconds;
    while (card_listed(card) != present) {
        if (mono_seconds() > end) {
            marker("WAIT timeout: card%u not %s after %.0f s", card, present ? "present" : "gone",
                   seconds);
            return 1;
        }
        poll_pause();
    }
    return 0;
}

// True when the lines of `path` contain texts[0], then later texts[1], ...
static bool has_sequence(const char* path, char** texts, int count)
{
    FILE* f = fopen(path, "r");
    if (!f) return false;
    int found = 0;
    char line[2048];
    while (found < count && fgets(line, sizeof line, f))
        if (strstr(line, texts[found])) found++;
    fclose(f);
    return found == count;
}

static int cmd_wait_seq(const char* path, double seconds, char** texts, int count)
{
    double end = mono_seconds() + seconds;
    while (!has_sequence(path, texts, count)) {
        if (mono_seconds() > end) {
            marker("WAIT timeout: \"%s\" (after %d earlier line(s)) not in %s after %.1f s",
                   texts[count - 1], count - 1, path, seconds);
            return 1;
        }
        poll_pause();
    }
    return 0;
}

static const char* type_name(snd_ctl_elem_type_t t)
{
    switch (t) {
    case SND_CTL_ELEM_TYPE_BOOLEAN: return "BOOLEAN";
    case SND_CTL_ELEM_TYPE_INTEGER: return "INTEGER";
    case SND_CTL_ELEM_TYPE_ENUMERATED: return "ENUMERATED";
    default: return "OTHER";
    }
}

// One line per control: "CTL card0 numid=N "name" type=T access=rw values=a,b".
static int cmd_ctl(unsigned card)
{
    char name[32];
    snprintf(name, sizeof name, "hw:%u", card);
    snd_ctl_t* ctl = nullptr;
    int err = snd_ctl_open(&ctl, name, 0);
    if (err < 0) {
        marker("CTL card%u cannot open: %s", card, snd_strerror(err));
        return 1;
    }
    snd_ctl_elem_list_t* list;
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_value_t* value;
    snd_ctl_elem_list_alloca(&list);
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_value_alloca(&value);
    if ((err = snd_ctl_elem_list(ctl, list)) < 0 ||
        (err = snd_ctl_elem_list_alloc_space(list, snd_ctl_elem_list_get_count(list))) < 0 ||
        (err = snd_ctl_elem_list(ctl, list)) < 0) {
        marker("CTL card%u cannot list: %s", card, snd_strerror(err));
        snd_ctl_close(ctl);
        return 1;
    }
    unsigned used = snd_ctl_elem_list_get_used(list);
    marker("CTL card%u count=%u", card, used);
    for (unsigned i = 0; i < used; i++) {
        unsigned numid = snd_ctl_elem_list_get_numid(list, i);
        snd_ctl_elem_info_set_numid(info, numid);
        snd_ctl_elem_value_set_numid(value, numid);
        if (snd_ctl_elem_info(ctl, info) < 0 || snd_ctl_elem_read(ctl, value) < 0) {
            marker("CTL card%u numid=%u unreadable", card, numid);
            continue;
        }
        snd_ctl_elem_type_t type = snd_ctl_elem_info_get_type(info);
        std::string values;
        for (unsigned k = 0; k < snd_ctl_elem_info_get_count(info); k++) {
            long v = 0;
            if (type == SND_CTL_ELEM_TYPE_BOOLEAN) v = snd_ctl_elem_value_get_boolean(value, k);
            else if (type == SND_CTL_ELEM_TYPE_INTEGER) v = snd_ctl_elem_value_get_integer(value, k);
            else if (type == SND_CTL_ELEM_TYPE_ENUMERATED) v = snd_ctl_elem_value_get_enumerated(value, k);
            if (!values.empty()) values += ",";
            values += std::to_string(v);
        }
        marker("CTL card%u numid=%u \"%s\" type=%s access=%s%s values=%s", card, numid,
               snd_ctl_elem_info_get_name(info), type_name(type),
               snd_ctl_elem_info_is_readable(info) ? "r" : "",
               snd_ctl_elem_info_is_writable(info) ? "w" : "", values.c_str());
    }
    snd_ctl_elem_list_free_space(list);
    snd_ctl_close(ctl);
    return 0;
}

static int usage()
{
    fprintf(stderr, "usage: vmguest mark TEXT... | stamp TAG [FILE] | watch [FILE] | cpu PID... |\n"
                    "       wait-card N present|gone S | wait-seq FILE S TEXT... | ctl N | now |\n"
                    "       sleep-until T [D]\n");
    return 2;
}

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "mark") {
        std::string text;
        for (int i = 2; i < argc; i++) {
            if (i > 2) text += " ";
            text += argv[i];
        }
        marker("%s", text.c_str());
        return 0;
    }
    if (cmd == "stamp" && (argc == 3 || argc == 4)) return cmd_stamp(argv[2], argc == 4 ? argv[3] : nullptr);
    if (cmd == "watch" && argc <= 3) return cmd_watch(argc == 3 ? argv[2] : nullptr);
    if (cmd == "cpu" && argc >= 3) return cmd_cpu(argc - 2, argv + 2);
    if (cmd == "wait-card" && argc == 5) {
        std::string how = argv[3];
        if (how != "present" && how != "gone") return usage();
        return cmd_wait_card((unsigned)atoi(argv[2]), how == "present", atof(argv[4]));
    }
    if (cmd == "wait-seq" && argc >= 5) return cmd_wait_seq(argv[2], atof(argv[3]), argv + 4, argc - 4);
    if (cmd == "ctl" && argc == 3) return cmd_ctl((unsigned)atoi(argv[2]));
    if (cmd == "now" && argc == 2) {
        printf("%.3f\n", mono_seconds());
        return 0;
    }
    if (cmd == "sleep-until" && (argc == 3 || argc == 4)) {
        double left = atof(argv[2]) + (argc == 4 ? atof(argv[3]) : 0.0) - mono_seconds();
        if (left > 0) {
            timespec ts;
            ts.tv_sec = (time_t)left;
            ts.tv_nsec = (long)((left - (double)ts.tv_sec) * 1e9);
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        return 0;
    }
    return usage();
}
