// Feeds the virtual microphone (a PulseAudio pipe source) the way a real microphone
// never stops: 20 ms blocks of signed 16-bit mono samples, paced by a monotonic
// clock. Without a steady writer the pipe source produces nothing and a capture
// stream stalls.
//
// Usage: virtmic_feeder FIFO QUEUE_DIR [RATE]
//
// Speech is spliced in by dropping a raw file (s16le, mono, RATE) into QUEUE_DIR
// under a name ending in ".raw"; write it elsewhere and rename it in so it is
// never read half-written. When its last sample has been written, the feeder
// creates "<name>.done" beside it. Everything else is silence.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Utterance {
    std::string done_marker;
    std::vector<char> bytes;
    size_t offset = 0;
};

void take_new_files(const fs::path &queue, std::deque<Utterance> &pending) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(queue, ec)) {
        if (entry.path().extension() == ".raw") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    for (const auto &path : found) {
        std::ifstream in(path, std::ios::binary);
        Utterance u;
        u.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (u.bytes.size() % 2) u.bytes.push_back(0);
        u.done_marker = path.string() + ".done";
        fs::path consumed = path;
        consumed += ".playing";
        fs::rename(path, consumed, ec);
        pending.push_back(std::move(u));
    }
}

void add_ns(timespec &t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FIFO QUEUE_DIR [RATE]\n", argv[0]);
        return 2;
    }
    const char *fifo = argv[1];
    const fs::path queue = argv[2];
    const int rate = argc > 3 ? std::atoi(argv[3]) : 16000;
    const size_t block_bytes = static_cast<size_t>(rate / 50) * 2;  // 20 ms

    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);
    fs::create_directories(queue);

    int fd = open(fifo, O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "virtmic_feeder: cannot open %s: %s\n", fifo, std::strerror(errno));
        return 1;
    }

    std::deque<Utterance> pending;
    std::vector<char> block(block_bytes);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    unsigned tick = 0;
    while (!g_stop) {
        if (tick++ % 5 == 0) take_new_files(queue, pending);
        std::fill(block.begin(), block.end(), 0);
        size_t filled = 0;
        while (filled < block_bytes && !pending.empty()) {
            Utterance &u = pending.front();
            size_t n = std::min(block_bytes - filled, u.bytes.size() - u.offset);
            std::memcpy(block.data() + filled, u.bytes.data() + u.offset, n);
            filled += n;
            u.offset += n;
            if (u.offset == u.bytes.size()) {
                std::ofstream(u.done_marker).put('\n');
                pending.pop_front();
            }
        }
        size_t written = 0;
        while (written < block_bytes) {
            ssize_t w = write(fd, block.data() + written, block_bytes - written);
            if (w < 0) {
                if (errno == EINTR && !g_stop) continue;
                close(fd);
                return g_stop ? 0 : 1;
            }
            written += static_cast<size_t>(w);
        }
        add_ns(next, 20L * 1000 * 1000);
        // After a stall (a starved machine, a full pipe) a microphone does not
        // hand over the time it missed in one burst: start the clock afresh.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long behind_ns = (now.tv_sec - next.tv_sec) * 1000000000LL + (now.tv_nsec - next.tv_nsec);
        if (behind_ns > 20LL * 1000 * 1000) next = now;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !g_stop) {
        }
    }
    close(fd);
    return 0;
}
