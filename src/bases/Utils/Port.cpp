/*
 * Probes TCP ports by binding a short-lived IPv4 socket: a given port is tested on loopback, and
 * without one the system picks. The socket is closed on every way out, so the returned number is
 * not reserved and another program may take it before the caller binds.
 */
#include "bases/Utils/Port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bases/Kernel/Errors.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {
struct Socket {
    int fd;
    Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};
} // namespace

int getAvailablePort(std::optional<int> port) {
    Socket s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (port) {
        std::string failure =
            replaceAll(translateText("Port {port} is already in use or not available"), "{port}",
                       std::to_string(*port));
        // The range check must precede the cast to uint16_t, which would wrap 65537 to 1 and test
        // the wrong port.
        if (s.fd < 0 || *port < 0 || *port > 65535) throw OSError(failure);
        addr.sin_port = htons(static_cast<std::uint16_t>(*port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // As the server binds: connections of an earlier share still in TIME_WAIT do not make
        // the port taken, a listening socket does.
        int on = 1;
        ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw OSError(failure);
        return *port;
    }
    if (s.fd < 0) throw OSError("Cannot create a socket");
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Binding port 0 makes the system choose; getsockname then overwrites addr with the chosen
    // port, in network byte order.
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw OSError("Cannot find a free port");
    return ntohs(addr.sin_port);
}

} // namespace pwk
