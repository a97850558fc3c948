// What a data channel's send path costs per datagram when one thread builds, encrypts and sends
// its packets in batches, beside the present stack's three hand-offs per datagram. A sketch, not
// a transport: each datagram carries an SCTP common header and one DATA chunk (its CRC32c
// computed), sealed as a DTLS 1.2 record with AES-128-GCM (OpenSSL), sent with sendmmsg over
// 127.0.0.1. The receiving thread takes batches with recvmmsg, opens and checks every record and
// answers each batch with a cumulative acknowledgement, which the sender reads between batches
// and waits for when its window is full. No congestion control and no retransmission (loopback
// loses nothing below the window), so the figure is the ceiling of the packet work alone.
//
//   bench_batched_send_sketch [size in MiB, default 1024] [--runs N, default 3]

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t DATAGRAM = 1200;     // as the present stack sends them
constexpr std::size_t RECORD_HEAD = 13;    // DTLS record header
constexpr std::size_t NONCE = 8, TAG = 16; // GCM explicit nonce and tag
constexpr std::size_t SCTP_HEAD = 12 + 16; // common header and DATA chunk header
constexpr std::size_t PAYLOAD = DATAGRAM - RECORD_HEAD - NONCE - TAG - SCTP_HEAD;
constexpr int BATCH = 64;
constexpr std::uint64_t WINDOW = 2048; // datagrams in flight, below the socket buffer
constexpr int SOCKET_BUFFER = 4 << 20;

__attribute__((target("sse4.2"))) std::uint32_t crc32c(const std::uint8_t* p, std::size_t n) {
    std::uint64_t crc = 0xFFFFFFFFu;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    auto c = static_cast<std::uint32_t>(crc);
    for (; n > 0; ++p, --n)
        c = __builtin_ia32_crc32qi(c, *p);
    return ~c;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Two UDP sockets on 127.0.0.1 connected to each other.
std::pair<int, int> socketPair() {
    int fds[2];
    sockaddr_in addresses[2]{};
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
        if (fds[i] < 0) die("socket");
        for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
            if (setsockopt(fds[i], SOL_SOCKET, option, &SOCKET_BUFFER, sizeof SOCKET_BUFFER))
                setsockopt(fds[i], SOL_SOCKET, option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF,
                           &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
        addresses[i].sin_family = AF_INET;
        addresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fds[i], reinterpret_cast<sockaddr*>(&addresses[i]), sizeof addresses[i]))
            die("bind");
        socklen_t length = sizeof addresses[i];
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&addresses[i]), &length);
    }
    // A lost datagram would leave the receiver waiting: it gives up after a quiet spell instead.
    timeval quiet{30, 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    for (int i = 0; i < 2; ++i)
        if (connect(fds[i], reinterpret_cast<sockaddr*>(&addresses[1 - i]), sizeof addresses[0]))
            die("connect");
    return {fds[0], fds[1]};
}

struct Result {
    double seconds = 0, senderCpu = 0, receiverCpu = 0;
    std::uint64_t datagrams = 0, bad = 0, lost = 0;
};

Result runOnce(std::uint64_t bytes) {
    const std::uint64_t total = (bytes + PAYLOAD - 1) / PAYLOAD;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char salt[4] = {9, 9, 9, 9};
    auto [sendFd, receiveFd] = socketPair();
    Result result;
    result.datagrams = total;
    std::atomic<std::uint64_t> receivedAll{0};

    std::thread receiver([&] {
        double cpu0 = threadCpuSeconds();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
        std::vector<std::uint8_t> storage(BATCH * DATAGRAM), plain(DATAGRAM);
        std::vector<iovec> iov(BATCH);
        std::vector<mmsghdr> messages(BATCH);
        std::uint64_t got = 0, expected = 0;
        while (got < total) {
            for (int i = 0; i < BATCH; ++i) {
                iov[i] = {storage.data() + i * DATAGRAM, DATAGRAM};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(receiveFd, messages.data(), BATCH, MSG_WAITFORONE, nullptr);
            if (n < 0) die("recvmmsg");
            for (int i = 0; i < n; ++i) {
                const std::uint8_t* d = storage.data() + i * DATAGRAM;
                std::size_t length = messages[i].msg_len;
                unsigned char iv[12];
                std::memcpy(iv, salt, 4);
                std::memcpy(iv + 4, d + RECORD_HEAD, NONCE);
                std::size_t sealed = length - RECORD_HEAD - NONCE - TAG;
                int out = 0, last = 0;
                EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
                EVP_DecryptUpdate(ctx, nullptr, &out, d, static_cast<int>(RECORD_HEAD));
                EVP_DecryptUpdate(ctx, plain.data(), &out, d + RECORD_HEAD + NONCE,
                                  static_cast<int>(sealed));
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG,
                                    const_cast<std::uint8_t*>(d + length - TAG));
                std::uint32_t sum;
                std::memcpy(&sum, plain.data() + 8, 4);
                std::memset(plain.data() + 8, 0, 4);
                std::uint64_t tsn;
                std::memcpy(&tsn, plain.data() + 16, 8);
                if (EVP_DecryptFinal_ex(ctx, plain.data() + out, &last) != 1 ||
                    crc32c(plain.data(), sealed) != sum)
                    ++result.bad;
                if (tsn != expected) result.lost += tsn > expected ? tsn - expected : 0;
                expected = tsn + 1;
            }
            got += static_cast<std::uint64_t>(n);
            if (send(receiveFd, &got, sizeof got, 0) < 0) die("send ack");
        }
        receivedAll = got;
        EVP_CIPHER_CTX_free(ctx);
        result.receiverCpu = threadCpuSeconds() - cpu0;
    });

    auto start = std::chrono::steady_clock::now();
    double cpu0 = threadCpuSeconds();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
    std::vector<std::uint8_t> storage(BATCH * DATAGRAM), plain(DATAGRAM, 0x5A);
    std::vector<iovec> iov(BATCH);
    std::vector<mmsghdr> messages(BATCH);
    std::uint64_t sent = 0, acked = 0;
    while (sent < total) {
        // Acknowledgements first; a full window waits for the next one.
        for (;;) {
            std::uint64_t ack;
            int flags = sent - acked + BATCH > WINDOW ? 0 : MSG_DONTWAIT;
            if (recv(sendFd, &ack, sizeof ack, flags) != sizeof ack) break;
            acked = std::max(acked, ack);
        }
        int n = static_cast<int>(std::min<std::uint64_t>(BATCH, total - sent));
        for (int i = 0; i < n; ++i) {
            std::uint8_t* d = storage.data() + i * DATAGRAM;
            std::uint64_t tsn = sent + static_cast<std::uint64_t>(i);
            std::memset(plain.data(), 0, SCTP_HEAD);
            std::memcpy(plain.data() + 16, &tsn, 8);
            std::uint32_t sum = crc32c(plain.data(), SCTP_HEAD + PAYLOAD);
            std::memcpy(plain.data() + 8, &sum, 4);
            d[0] = 23; // application data
            d[1] = 0xFE;
            d[2] = 0xFD;
            std::memcpy(d + 3, &tsn, 8);
            std::uint16_t recordLength = static_cast<std::uint16_t>(DATAGRAM - RECORD_HEAD);
            std::memcpy(d + 11, &recordLength, 2);
            std::memcpy(d + RECORD_HEAD, &tsn, NONCE);
            unsigned char iv[12];
            std::memcpy(iv, salt, 4);
            std::memcpy(iv + 4, &tsn, NONCE);
            int out = 0, last = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(ctx, nullptr, &out, d, static_cast<int>(RECORD_HEAD));
            EVP_EncryptUpdate(ctx, d + RECORD_HEAD + NONCE, &out, plain.data(),
                              static_cast<int>(SCTP_HEAD + PAYLOAD));
            EVP_EncryptFinal_ex(ctx, d + RECORD_HEAD + NONCE + out, &last);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, d + DATAGRAM - TAG);
            iov[i] = {d, DATAGRAM};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        for (int done = 0; done < n;) {
            int k = sendmmsg(sendFd, messages.data() + done, static_cast<unsigned>(n - done), 0);
            if (k < 0) die("sendmmsg");
            done += k;
        }
        sent += static_cast<std::uint64_t>(n);
    }
    result.senderCpu = threadCpuSeconds() - cpu0;
    receiver.join();
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EVP_CIPHER_CTX_free(ctx);
    close(sendFd);
    close(receiveFd);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            mib = std::max(1, std::atoi(argv[i]));
    }
    std::string before = loadAverage();
    std::vector<Result> results;
    for (int r = 0; r < runs; ++r)
        results.push_back(runOnce(mib << 20));
    std::sort(results.begin(), results.end(),
              [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
    const Result& m = results[results.size() / 2];
    double us = 1e6 / static_cast<double>(m.datagrams);
    std::printf("size: %llu MiB, %d runs, median; %zu-byte datagrams, %zu payload bytes each\n",
                static_cast<unsigned long long>(mib), runs, DATAGRAM, PAYLOAD);
    std::printf("one-thread batched send: %7.1f MB/s  (%.2f s; runs %.2f-%.2f s)\n",
                static_cast<double>(mib << 20) / 1e6 / m.seconds, m.seconds,
                results.front().seconds, results.back().seconds);
    std::printf("CPU per datagram: sender %.2f us, receiver %.2f us; bad %llu, lost %llu\n",
                m.senderCpu * us, m.receiverCpu * us, static_cast<unsigned long long>(m.bad),
                static_cast<unsigned long long>(m.lost));
    std::printf("load average: %s before, %s after\n", before.c_str(), loadAverage().c_str());
    return m.bad || m.lost ? 1 : 0;
}
