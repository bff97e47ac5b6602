// SPDX-License-Identifier: Apache-2.0
// POSIX system-dependency table: Linux, POSIX threads, BSD sockets.
//
// Sockets stay non-blocking once connected; every wait is a poll() bounded
// by the caller's time-out, so no call blocks longer than it was allowed to.
// Diagnostics go to stdout (through the process-wide trace switch of
// port_trace.h) and stderr only: this layer sits below every logger.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "port_io.h"
#include "port_trace.h"
#include "vuro_sysdep.h"

namespace {

// Bytes a TCP receive takes in ahead of what it was asked for, when they have
// arrived already: a run of small packets (PUBACKs, TLS records) then costs
// one system call instead of one or two per read.
constexpr uint32_t kReadAhead = 1024;

struct PosixNetwork {
    int32_t fd;  // -1 until established
    uint32_t socket_type;
    char *host;
    char backup_ip[16];
    uint16_t port;
    uint32_t connect_timeout_ms;
    // A TCP connection's descriptor blocks (sends pass MSG_DONTWAIT): its
    // receiver then waits inside the receive itself, bounded by SO_RCVTIMEO,
    // one system call per wait instead of a poll and a receive.
    bool waits_in_recv;
    uint32_t rcvtimeo_ms;  // SO_RCVTIMEO as set last; 0: not set. Receiver only.
    // Read ahead on a TCP connection; used only by its one receiver.
    uint32_t ahead_pos;
    uint32_t ahead_len;
    uint8_t ahead[kReadAhead];
    // The latest read took less than it asked for: the socket is most likely
    // empty, so the next receive waits before it reads instead of paying for
    // a read that finds nothing. Receiver only.
    bool drained;
};

// A diagnostic line for each address that did not connect.
void _note_failed_address(port_io::ConnectFailure what, int err) {
    if (what == port_io::ConnectFailure::kSocket) {
        port_trace("create socket error\n");
    } else {
        port_trace("connect error, errno: %d\n", err);
    }
}

int32_t _connect_host(PosixNetwork *net, const char *host, int sock_kind, int protocol) {
    char service[6] = {0};
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(net->port));

    // Every send passes MSG_NOSIGNAL: the application's SIGPIPE disposition
    // is its own and stays as it is. The look-up counts against the connect
    // time-out as well; each address then has the whole connect time-out.
    port_io::ConnectPlan plan;
    plan.host = host;
    plan.service = service;
    plan.socktype = sock_kind;
    plan.protocol = protocol;
    plan.resolve_ms = net->connect_timeout_ms;
    plan.attempt_ms = net->connect_timeout_ms;
    plan.on_failed_address = _note_failed_address;
    port_io::ConnectFailure failure = port_io::ConnectFailure::kNone;
    const int fd = port_io::connect(plan, &failure);
    if (fd < 0) {
        port_trace("fail to establish tcp\n");
        switch (failure) {
            case port_io::ConnectFailure::kResolve:
                return VURO_STATE_PORT_NETWORK_DNS_FAILED;
            case port_io::ConnectFailure::kSocket:
                return VURO_STATE_PORT_NETWORK_SOCKET_FAILED;
            case port_io::ConnectFailure::kTimeout:
                return VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT;
            case port_io::ConnectFailure::kAborted:
                return VURO_STATE_PORT_NETWORK_ABORTED;
            default:
                return VURO_STATE_PORT_NETWORK_CONNECT_FAILED;
        }
    }
    port_trace("success to establish tcp, fd=%d\n", fd);

    sockaddr_storage local;
    socklen_t local_len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0) {
        // A library must not end its host process: report a failed connect instead.
        int err = errno;
        std::fprintf(stderr, "get socket name failed. errno: %d, error: %s\n", err, std::strerror(err));
        close(fd);
        return VURO_STATE_PORT_NETWORK_CONNECT_FAILED;
    }
    if (local.ss_family == AF_INET) {
        port_trace("local port: %u\n",
                   static_cast<unsigned>(ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port)));
    }
    // Without the blocking mode the receiver waits with poll, as on any socket.
    const int flags = sock_kind == SOCK_STREAM ? fcntl(fd, F_GETFL, 0) : -1;
    net->waits_in_recv = flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
    net->rcvtimeo_ms = 0;
    net->fd = fd;
    return 0;
}

int32_t _establish_udp_server(PosixNetwork *net) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        port_trace("create socket error, errno: %d\n", errno);
        std::perror("create socket error");
        return VURO_STATE_PORT_NETWORK_SOCKET_FAILED;
    }
    int opt_val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &opt_val, sizeof(opt_val)) != 0) {
        port_trace("setsockopt(SO_REUSEADDR) falied, errno: %d\n", errno);
        std::perror("setsockopt(SO_REUSEADDR) error");
        close(fd);
        return VURO_STATE_PORT_NETWORK_REUSEADDR_FAILED;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(net->port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        port_trace("bind(%d) falied, errno: %d\n", fd, errno);
        std::fprintf(stderr, "bind(%d) error: %s\n", fd, std::strerror(errno));
        close(fd);
        return VURO_STATE_PORT_NETWORK_BIND_FAILED;
    }
    net->fd = fd;
    port_trace("success to establish udp, fd=%d\n", fd);
    return 0;
}

// Hands out read-ahead bytes; returns how many.
uint32_t _take_ahead(PosixNetwork *net, uint8_t *buffer, uint32_t len) {
    uint32_t n = net->ahead_len - net->ahead_pos;
    if (n > len) {
        n = len;
    }
    std::memcpy(buffer, net->ahead + net->ahead_pos, n);
    net->ahead_pos += n;
    return n;
}

// SO_RCVTIMEO counts in scheduler ticks (4 or 10 ms): a shorter wait, such as
// the HTTP/2 pump's 1 ms slices, would last a whole tick or more. Those wait
// with poll, which keeps the time-out to the millisecond.
constexpr uint32_t kRecvTimeoWaitMinMs = 50;

// Bounds a blocking receive by timeout_ms (SO_RCVTIMEO), set only when it
// differs from the last; false when it cannot be set.
bool _set_rcvtimeo(PosixNetwork *net, uint32_t timeout_ms) {
    if (net->rcvtimeo_ms == timeout_ms) {
        return true;
    }
    timeval tv;
    tv.tv_sec = static_cast<time_t>(timeout_ms / 1000u);
    tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000u) * 1000u);
    if (setsockopt(net->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        return false;
    }
    net->rcvtimeo_ms = timeout_ms;
    return true;
}

int32_t _stream_recv(PosixNetwork *net, uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    const uint32_t had = _take_ahead(net, buffer, len);
    if (had == len) {
        return static_cast<int32_t>(len);
    }
    buffer += had;
    len -= had;
    // Datagrams keep their boundaries: only TCP reads ahead.
    const bool ahead = net->socket_type == CORE_SOCKET_TCP_CLIENT;
    auto take = [&](uint32_t received, int flags) -> ssize_t {
        if (!ahead || len - received >= kReadAhead) {
            ssize_t n = recv(net->fd, buffer + received, len - received, flags);
            net->drained = n >= 0 && static_cast<size_t>(n) < len - received;
            return n;
        }
        ssize_t n = recv(net->fd, net->ahead, kReadAhead, flags);
        net->drained = n >= 0 && n < static_cast<ssize_t>(kReadAhead);
        if (n <= 0) {
            return n;
        }
        net->ahead_pos = 0;
        net->ahead_len = static_cast<uint32_t>(n);
        return _take_ahead(net, buffer + received, len - received);
    };
    bool paused = false;
    int32_t res = port_io::transfer_loop(
        core_sysdep_time, len, timeout_ms, [&](uint32_t received, uint32_t left, bool &) -> int32_t {
            // Bytes that are there already are taken without a wait first:
            // on a busy connection that saves a system call per read. After
            // a read that emptied the socket, the wait comes first instead;
            // a gathering thread pauses once and reads what came meanwhile.
            ssize_t n = -1;
            errno = EAGAIN;
            if (net->drained && !paused && ahead && port_io::gathering()) {
                port_io::gather_pause();
                paused = true;
                net->drained = false;
            }
            if (!net->drained) {
                n = take(received, MSG_DONTWAIT);
            }
            // The wait: inside the receive on a blocking descriptor, unless it
            // is short or a set-up's abort check must be looked at while waiting.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left >= kRecvTimeoWaitMinMs &&
                net->waits_in_recv && !port_io::has_abort_check() && _set_rcvtimeo(net, left)) {
                n = take(received, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    return 0;  // the time-out
                }
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                int sel = port_io::wait_fd(net->fd, POLLIN, left);
                if (sel < 0) {
                    port_trace("_core_sysdep_network_recv, errno: %d\n", errno);
                    std::perror("_core_sysdep_network_recv, nwk select failed: ");
                    return VURO_STATE_PORT_NETWORK_SELECT_FAILED;
                }
                if (sel == 0) {
                    return 0;
                }
                n = take(received, MSG_DONTWAIT);
            }
            if (n == 0) {
                port_trace("_core_sysdep_network_recv, nwk connection closed\n");
                return VURO_STATE_PORT_NETWORK_RECV_CLOSED;
            }
            if (n < 0) {
                int err = errno;
                if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
                    return 0;  // spurious readiness or a signal: wait again within the time-out
                }
                port_trace("_core_sysdep_network_recv, errno: %d\n", err);
                std::perror("_core_sysdep_network_recv, nwk recv error: ");
                return VURO_STATE_PORT_NETWORK_RECV_FAILED;
            }
            return static_cast<int32_t>(n);
        });
    return res < 0 ? res : static_cast<int32_t>(had) + res;
}

int32_t _stream_send(PosixNetwork *net, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    return port_io::transfer_loop(
        core_sysdep_time, len, timeout_ms, [&](uint32_t sent, uint32_t left, bool &) -> int32_t {
            // The socket usually has room: the send is tried first and the
            // wait only made when it has none, which saves a system call
            // per send.
            ssize_t n = send(net->fd, buffer + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                int sel = port_io::wait_fd(net->fd, POLLOUT, left);
                if (sel < 0) {
                    port_trace("_core_sysdep_network_send, errno: %d\n", errno);
                    std::perror("_core_sysdep_network_send, nwk select failed: ");
                    return VURO_STATE_PORT_NETWORK_SELECT_FAILED;
                }
                if (sel == 0) {
                    port_trace("_core_sysdep_network_send, nwk select timeout\n");
                    return 0;
                }
                n = send(net->fd, buffer + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (n == 0) {
                port_trace("_core_sysdep_network_send, nwk connection closed\n");
                return VURO_STATE_PORT_NETWORK_SEND_CLOSED;
            }
            if (n < 0) {
                int err = errno;
                if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
                    return 0;
                }
                port_trace("_core_sysdep_network_send, errno: %d\n", err);
                port_trace("_core_sysdep_network_send, nwk send error: %s\n", std::strerror(err));
                return VURO_STATE_PORT_NETWORK_SEND_FAILED;
            }
            return static_cast<int32_t>(n);
        });
}

int32_t _udp_server_recv(PosixNetwork *net, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                         core_sysdep_addr_t *addr) {
    int sel = port_io::wait_fd(net->fd, POLLIN, timeout_ms);
    if (sel == 0) {
        port_trace("select timeout\n");
        return 0;
    }
    if (sel < 0) {
        port_trace("_linux_nwk_udp_read select errno: %d\n", errno);
        std::perror("_linux_nwk_udp_read select error: ");
        return VURO_STATE_PORT_NETWORK_SELECT_FAILED;
    }
    sockaddr_in peer;
    socklen_t peer_len = sizeof(peer);
    ssize_t n = recvfrom(net->fd, buffer, len, 0, reinterpret_cast<sockaddr *>(&peer), &peer_len);
    if (n < 0) {
        port_trace("_linux_nwk_udp_read errno: %d\n", errno);
        std::perror("_linux_nwk_udp_read error: ");
        return VURO_STATE_PORT_NETWORK_RECV_FAILED;
    }
    if (addr != nullptr) {
        std::memset(addr->addr, 0, sizeof(addr->addr));
        inet_ntop(AF_INET, &peer.sin_addr, addr->addr, sizeof(addr->addr));
        addr->port = ntohs(peer.sin_port);
    }
    return static_cast<int32_t>(n);
}

int32_t _udp_server_send(PosixNetwork *net, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                         core_sysdep_addr_t *addr) {
    if (addr == nullptr) {
        port_trace("invalid parameter addr\n");
        return VURO_STATE_PORT_NETWORK_SEND_FAILED;
    }
    int sel = port_io::wait_fd(net->fd, POLLOUT, timeout_ms);
    if (sel == 0) {
        port_trace("select timeout\n");
        return 0;
    }
    if (sel < 0) {
        port_trace("_linux_nwk_udp_write select errno: %d\n", errno);
        std::perror("_linux_nwk_udp_write select error");
        return VURO_STATE_PORT_NETWORK_SELECT_FAILED;
    }
    char ip[16] = {0};
    std::memcpy(ip, addr->addr, sizeof(ip) - 1);  // the record's field need not be terminated
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons(addr->port);
    if (inet_pton(AF_INET, ip, &peer.sin_addr) != 1) {
        port_trace("sys_nwk_write, addr error\r\n");
        return VURO_STATE_PORT_NETWORK_SEND_FAILED;
    }
    ssize_t n = sendto(net->fd, buffer, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&peer), sizeof(peer));
    if (n < 0) {
        port_trace("_linux_nwk_udp_write errno: %d\n", errno);
        std::perror("_linux_nwk_udp_write error");
        return VURO_STATE_PORT_NETWORK_SEND_FAILED;
    }
    return static_cast<int32_t>(n);
}

// The argument checks of a send or receive, then the transfer of the socket's
// type (null_note: the line written for a null argument, if any).
template <typename Byte, typename Stream, typename UdpServer>
int32_t _transfer(void *handle, Byte *buffer, uint32_t len, uint32_t timeout_ms, core_sysdep_addr_t *addr,
                  const char *null_note, Stream stream, UdpServer udp_server) {
    if (handle == nullptr || buffer == nullptr) {
        if (null_note != nullptr) {
            port_trace("%s", null_note);
        }
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    if (len == 0 || timeout_ms == 0) {
        return VURO_STATE_PORT_INPUT_OUT_RANGE;
    }
    auto *net = static_cast<PosixNetwork *>(handle);
    switch (net->socket_type) {
        case CORE_SOCKET_TCP_CLIENT:
        case CORE_SOCKET_UDP_CLIENT:
            return stream(net, buffer, len, timeout_ms);
        case CORE_SOCKET_TCP_SERVER:
            return VURO_STATE_PORT_TCP_SERVER_NOT_SUPPORTED;
        case CORE_SOCKET_UDP_SERVER:
            return udp_server(net, buffer, len, timeout_ms, addr);
        default:
            port_trace("unknown nwk type\n");
            return VURO_STATE_PORT_UNKNOWN_SOCKET_TYPE;
    }
}

}  // namespace

extern "C" {

void *core_sysdep_malloc(uint32_t size, const char *name) {
    (void)name;
    return std::malloc(size);
}

void core_sysdep_free(void *ptr) {
    std::free(ptr);
}

uint64_t core_sysdep_time(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void core_sysdep_sleep(uint64_t time_ms) {
    // usleep() is limited to one second on some systems; nanosleep is not.
    timespec ts;
    ts.tv_sec = static_cast<time_t>(time_ms / 1000);
    ts.tv_nsec = static_cast<long>((time_ms % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void *core_sysdep_network_init(void) {
    auto *net = static_cast<PosixNetwork *>(std::malloc(sizeof(PosixNetwork)));
    if (net == nullptr) {
        return nullptr;
    }
    std::memset(net, 0, sizeof(*net));
    // A descriptor of 0 is valid; -1 marks "never established" so deinit cannot close stdin.
    net->fd = -1;
    net->connect_timeout_ms = CORE_SYSDEP_DEFAULT_CONNECT_TIMEOUT_MS;
    return net;
}

int32_t core_sysdep_network_setopt(void *handle, core_sysdep_network_option_t option, void *data) {
    if (handle == nullptr || data == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    if (option > CORE_NETOPT_MAX) {
        return VURO_STATE_PORT_INPUT_OUT_RANGE;
    }
    auto *net = static_cast<PosixNetwork *>(handle);
    switch (option) {
        case CORE_NETOPT_SOCKET_TYPE:
            net->socket_type = *static_cast<uint32_t *>(data);
            break;
        case CORE_NETOPT_HOST: {
            const char *host = static_cast<const char *>(data);
            size_t len = std::strlen(host);
            char *copy = static_cast<char *>(std::calloc(len + 1, 1));
            if (copy == nullptr) {
                port_trace("malloc failed\n");
                return VURO_STATE_PORT_MALLOC_FAILED;
            }
            std::memcpy(copy, host, len);
            std::free(net->host);
            net->host = copy;
            break;
        }
        case CORE_NETOPT_BACKUP_IP: {
            // At most 15 characters; a longer text is cut, as no caller sets one.
            std::memset(net->backup_ip, 0, sizeof(net->backup_ip));
            std::strncpy(net->backup_ip, static_cast<const char *>(data), sizeof(net->backup_ip) - 1);
            break;
        }
        case CORE_NETOPT_PORT:
            net->port = *static_cast<uint16_t *>(data);
            break;
        case CORE_NETOPT_CONNECT_TIMEOUT_MS:
            net->connect_timeout_ms = *static_cast<uint32_t *>(data);
            break;
        default:  // credential and PSK belong to the TLS adapter
            break;
    }
    return 0;
}

int32_t core_sysdep_network_establish(void *handle) {
    if (handle == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    auto *net = static_cast<PosixNetwork *>(handle);
    net->ahead_pos = 0;
    net->ahead_len = 0;  // nothing read ahead outlives its connection
    net->drained = false;
    if (net->fd >= 0) {
        // Established again: the previous connection ends here, its descriptor with it.
        shutdown(net->fd, SHUT_RDWR);
        close(net->fd);
        net->fd = -1;
    }
    switch (net->socket_type) {
        case CORE_SOCKET_TCP_CLIENT: {
            if (net->host == nullptr) {
                return VURO_STATE_PORT_MISSING_HOST;
            }
            port_trace("establish tcp connection with server(host='%s', port=[%u])\n", net->host,
                       static_cast<unsigned>(net->port));
            int32_t res = _connect_host(net, net->host, SOCK_STREAM, IPPROTO_TCP);
            if (res == VURO_STATE_PORT_NETWORK_DNS_FAILED && net->backup_ip[0] != '\0') {
                port_trace("using backup ip: %s\n", net->backup_ip);
                res = _connect_host(net, net->backup_ip, SOCK_STREAM, IPPROTO_TCP);
            }
            return res;
        }
        case CORE_SOCKET_TCP_SERVER:
            return VURO_STATE_PORT_TCP_SERVER_NOT_SUPPORTED;
        case CORE_SOCKET_UDP_CLIENT:
            if (net->host == nullptr) {
                return VURO_STATE_PORT_MISSING_HOST;
            }
            return _connect_host(net, net->host, SOCK_DGRAM, IPPROTO_UDP);
        case CORE_SOCKET_UDP_SERVER:
            return _establish_udp_server(net);
        default:
            port_trace("unknown nwk type or tcp host absent\n");
            return VURO_STATE_PORT_UNKNOWN_SOCKET_TYPE;
    }
}

int32_t core_sysdep_network_recv(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr) {
    return _transfer(handle, buffer, len, timeout_ms, addr, nullptr, _stream_recv, _udp_server_recv);
}

int32_t core_sysdep_network_send(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr) {
    return _transfer(handle, buffer, len, timeout_ms, addr, "invalid parameter\n", _stream_send,
                     _udp_server_send);
}

int32_t core_sysdep_network_deinit(void **handle) {
    if (handle == nullptr || *handle == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    auto *net = static_cast<PosixNetwork *>(*handle);
    if (net->fd >= 0) {
        shutdown(net->fd, SHUT_RDWR);
        close(net->fd);
    }
    std::free(net->host);
    std::free(net);
    *handle = nullptr;
    return 0;
}

void core_sysdep_rand(uint8_t *output, uint32_t output_len) {
    if (output == nullptr) {
        return;
    }
    uint32_t filled = 0;
    while (filled < output_len) {
        ssize_t n = getrandom(output + filled, output_len - filled, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;  // kernels before 3.17 lack getrandom(): fall back below
        }
        filled += static_cast<uint32_t>(n);
    }
    if (filled < output_len) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && filled < output_len) {
            ssize_t n = read(fd, output + filled, output_len - filled);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            filled += static_cast<uint32_t>(n);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    if (filled < output_len) {
        // Every TLS key of the process is drawn from here; predictable bytes
        // would silently void them, so this is the one failure that stops.
        std::fprintf(stderr, "no secure random source available\n");
        std::abort();
    }
}

void *core_sysdep_mutex_init(void) {
    auto *mutex = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (mutex == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        std::perror("create mutex failed\n");
        std::free(mutex);
        return nullptr;
    }
    return mutex;
}

void core_sysdep_mutex_lock(void *mutex) {
    if (mutex == nullptr) {
        return;
    }
    int err = pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex));
    if (err != 0) {
        port_trace("lock mutex failed: - '%s' (%d)\n", std::strerror(err), err);
    }
}

void core_sysdep_mutex_unlock(void *mutex) {
    if (mutex == nullptr) {
        return;
    }
    int err = pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
    if (err != 0) {
        port_trace("unlock mutex failed - '%s' (%d)\n", std::strerror(err), err);
    }
}

void core_sysdep_mutex_deinit(void **mutex) {
    if (mutex == nullptr || *mutex == nullptr) {
        return;
    }
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t *>(*mutex)) != 0) {
        std::perror("destroy mutex failed\n");
    }
    std::free(*mutex);
    *mutex = nullptr;
}

vuro_sysdep_portfile_t g_vuro_sysdep_portfile = {
    core_sysdep_malloc,
    core_sysdep_free,
    core_sysdep_time,
    core_sysdep_sleep,
    core_sysdep_network_init,
    core_sysdep_network_setopt,
    core_sysdep_network_establish,
    core_sysdep_network_recv,
    core_sysdep_network_send,
    core_sysdep_network_deinit,
    core_sysdep_rand,
    core_sysdep_mutex_init,
    core_sysdep_mutex_lock,
    core_sysdep_mutex_unlock,
    core_sysdep_mutex_deinit,
};

}  // extern "C"
