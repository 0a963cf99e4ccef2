// Uncorrected latency probe: one blocking client per connection, each timing every
// request it sends back to back on a kept-alive connection. Prints p50 and p99 in
// microseconds. wrk's own percentiles on a virtual machine mostly show scheduler stalls
// of the load generator; this probe times exactly what a client waits.
//
// usage: latency_probe HOST PORT PATH CONNECTIONS SECONDS
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Each recv reads at most this many bytes into a stack buffer, so every probe thread holds one
// such buffer while it reads a reply.
constexpr size_t kReadChunk = 65536;

// Blocking IPv4 connect to a dotted address. Result: the socket, or -1 when either the socket or
// the connect fails.
int connect_to(const char* host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    // TCP_NODELAY sends each small request at once instead of holding it back while an earlier
    // segment is still unacknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one whole reply (Content-Length or chunked) from fd; leftover bytes stay in buf.
bool read_reply(int fd, std::string& buf) {
    char tmp[kReadChunk];
    size_t head_end;
    // buf may already hold the start of this reply, left over from the previous read, so it is
    // searched before any recv.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, head_end + 4);
    // Only the copy of the head is lowered, so header names match in any letter case while the
    // bytes in buf stay as they arrived.
    for (auto& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t pos = head_end + 4;
    auto need = [&](size_t upto) {
        while (buf.size() < upto) {
            ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
        return true;
    };
    // The leading "\r\n" keeps the status line from matching, so only a header at the start of a
    // line counts. The 17 skips that whole key, and strtoull skips the blanks after the colon:
    // "Content-Length: 5" gives a length of 5.
    size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        size_t len = strtoull(head.c_str() + cl + 17, nullptr, 10);
        if (!need(pos + len)) return false;
        // Drops this reply and keeps any bytes of the next one in buf.
        buf.erase(0, pos + len);
        return true;
    }
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        for (;;) {
            size_t eol;
            // Asking for one more byte than buf holds makes need receive at least once more before
            // the line end is searched again.
            while ((eol = buf.find("\r\n", pos)) == std::string::npos)
                if (!need(buf.size() + 1)) return false;
            // The size is hex and strtoull stops at a ';' extension. For
            // "5\r\nhello\r\n0\r\n\r\n", the chunk of 5 takes 5 data bytes plus its CRLF, then the
            // 0 line ends the loop after its CRLF.
            size_t len = strtoull(buf.c_str() + pos, nullptr, 16);
            pos = eol + 2;
            if (!need(pos + len + 2)) return false;
            pos += len + 2;
            if (len == 0) break;
        }
        buf.erase(0, pos);
        return true;
    }
    return false;  // the probe only talks to servers that frame their replies
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT PATH CONNECTIONS SECONDS\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    int port = atoi(argv[2]);
    std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    int conns = atoi(argv[4]);
    double seconds = atof(argv[5]);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    // One vector per thread, so each thread appends without a lock; they are merged only after
    // every thread has joined.
    std::vector<std::vector<double>> samples(static_cast<size_t>(conns));
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            int fd = connect_to(host, port);
            if (fd < 0) { ++errors; return; }
            std::string buf;
            auto& out = samples[static_cast<size_t>(i)];
            // The deadline is checked only between requests, so a request started just before it
            // is still timed to its end.
            while (Clock::now() < deadline) {
                auto t0 = Clock::now();
                if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request.size()) || !read_reply(fd, buf)) {
                    ++errors;
                    break;
                }
                // A sample runs from just before the send until the whole reply has been read.
                out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            close(fd);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    if (all.empty()) {
        printf("requests 0 errors %ld p50_us 0 p99_us 0\n", errors.load());
        return 1;
    }
    std::sort(all.begin(), all.end());
    // The index is p times the count, capped at the last sample: with 200 samples, p99 takes index
    // 198.
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
    printf("requests %zu errors %ld p50_us %.1f p99_us %.1f\n", all.size(), errors.load(), pct(0.50), pct(0.99));
    return 0;
}
