// A burst of new clients and the wait of one more: BURST clients connect all at once,
// each sending one request as soon as its connect completes and keeping its connection;
// meanwhile a probe client connects afresh every few milliseconds, sends the same request
// and times the wait from its connect call to the first byte of its reply. Prints the
// probe's p50, p99 and longest wait, how long the whole burst took to be answered, and
// the clients that got no reply within the time limit. The burst is repeated ROUNDS times
// and the probes of all rounds are pooled; the burst time is the median round's.
//
// usage: burst_probe HOST PORT PATH BURST ROUNDS
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLimitSeconds = 30;      // a client with no reply by then counts as failed
constexpr int kProbeGapMs = 5;         // between one probe's reply and the next probe
constexpr int kProbeWaitMs = 10000;    // a probe's own limit

sockaddr_in target;
std::string request;

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Closed with a reset, so that tens of thousands of runs' sockets leave no TIME_WAIT.
void close_hard(int fd) {
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(fd);
}

int open_socket(bool nonblocking) {
    int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct BurstClient {
    int fd = -1;
    bool sent = false;
    bool answered = false;
};

// Connects every burst client at once and waits for each one's first reply byte.
// Result: seconds until the last reply, and the count that never got one.
void run_burst(int count, double* seconds, int* failed, std::atomic<bool>* done) {
    std::vector<BurstClient> clients(static_cast<size_t>(count));
    int ep = epoll_create1(0);
    Clock::time_point t0 = Clock::now();
    int open_failed = 0;
    for (int i = 0; i < count; ++i) {
        int fd = open_socket(true);
        if (fd < 0) { ++open_failed; continue; }
        int r = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
        if (r != 0 && errno != EINPROGRESS) { close(fd); ++open_failed; continue; }
        clients[static_cast<size_t>(i)].fd = fd;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    int waiting = count - open_failed;
    std::vector<epoll_event> events(1024);
    char buf[65536];
    while (waiting > 0 && us_since(t0) < kLimitSeconds * 1e6) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            BurstClient& c = clients[events[static_cast<size_t>(k)].data.u32];
            if (c.answered) continue;
            if (!c.sent && (events[static_cast<size_t>(k)].events & EPOLLOUT)) {
                ssize_t w = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
                c.sent = w == static_cast<ssize_t>(request.size());
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = events[static_cast<size_t>(k)].data.u32;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                if (!c.sent) { c.answered = true; --waiting; ++open_failed; }
                continue;
            }
            if (events[static_cast<size_t>(k)].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                ssize_t r = recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.answered = true;
                    --waiting;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.answered = true;
                    --waiting;
                    ++open_failed;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                }
            }
        }
    }
    *seconds = us_since(t0) / 1e6;
    *failed = open_failed + waiting;
    done->store(true);
    for (BurstClient& c : clients)
        if (c.fd >= 0) close_hard(c.fd);
    close(ep);
}

// One probe: connect, send, wait for the first reply byte. Result: microseconds, or -1.
double probe_once() {
    Clock::time_point t0 = Clock::now();
    int fd = open_socket(false);
    if (fd < 0) return -1;
    timeval limit{kProbeWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    double result = -1;
    char buf[4096];
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        recv(fd, buf, sizeof buf, 0) > 0)
        result = us_since(t0);
    close_hard(fd);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH BURST ROUNDS\n", argv[0]);
        return 2;
    }
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &target.sin_addr);
    request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    const int burst = std::atoi(argv[4]);
    const int rounds = std::max(1, std::atoi(argv[5]));

    std::vector<double> waits;
    std::vector<double> burst_times;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> done{false};
        double seconds = 0;
        int burst_failed = 0;
        int probe_failed = 0;
        std::thread prober([&] {
            // Probes start with the burst and go on until it has been answered.
            while (!done.load()) {
                double w = probe_once();
                if (w < 0) ++probe_failed; else waits.push_back(w);
                std::this_thread::sleep_for(std::chrono::milliseconds(kProbeGapMs));
            }
        });
        run_burst(burst, &seconds, &burst_failed, &done);
        prober.join();
        burst_times.push_back(seconds);
        failed += burst_failed + probe_failed;
        // The server closes the burst's connections before the next round starts.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::sort(waits.begin(), waits.end());
    std::sort(burst_times.begin(), burst_times.end());
    auto pct = [&](double p) {
        if (waits.empty()) return 0.0;
        size_t i = static_cast<size_t>(p * static_cast<double>(waits.size() - 1));
        return waits[i];
    };
    std::printf("burst_s %.3f probes %zu p50_us %.0f p99_us %.0f max_us %.0f failed %d\n",
                burst_times[burst_times.size() / 2], waits.size(), pct(0.50), pct(0.99),
                waits.empty() ? 0.0 : waits.back(), failed);
    return 0;
}
