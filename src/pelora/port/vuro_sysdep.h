/* SPDX-License-Identifier: Apache-2.0 */
/*
 * System-dependency table: the only way the cloud-connection layers reach the
 * operating system (memory, clock, sleep, sockets, random bytes, mutexes).
 *
 * The application installs a filled table once with vuro_sysdep_set_portfile();
 * the layers fetch it with vuro_sysdep_get_portfile() when they create a handle.
 * The table in force is a copy of the application's table whose six network
 * entries are the TLS adapter's, so TLS is transparent to the layers above.
 */
#ifndef VURO_SYSDEP_H
#define VURO_SYSDEP_H

#include <stddef.h>
#include <stdint.h>

#include "vuro_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- State codes of the port and the TLS adapter (negative, 32-bit) ---- */
#define VURO_STATE_PORT_BASE (-0x0F00)
#define VURO_STATE_PORT_INPUT_NULL_POINTER (-0x0F01)       /* a required argument is null */
#define VURO_STATE_PORT_INPUT_OUT_RANGE (-0x0F02)          /* option out of range, zero length/time-out */
#define VURO_STATE_PORT_MALLOC_FAILED (-0x0F03)            /* allocation failed */
#define VURO_STATE_PORT_MISSING_HOST (-0x0F04)             /* no host set for a client socket */
#define VURO_STATE_PORT_TCP_SERVER_NOT_SUPPORTED (-0x0F06) /* TCP server sockets are not offered */
#define VURO_STATE_PORT_UNKNOWN_SOCKET_TYPE (-0x0F0A)      /* unknown socket type */
#define VURO_STATE_PORT_NETWORK_DNS_FAILED (-0x0F0B)       /* host name resolution failed */
#define VURO_STATE_PORT_NETWORK_SOCKET_FAILED (-0x0F0C)    /* socket creation failed */
#define VURO_STATE_PORT_NETWORK_REUSEADDR_FAILED (-0x0F0D) /* SO_REUSEADDR could not be set */
#define VURO_STATE_PORT_NETWORK_BIND_FAILED (-0x0F0E)      /* bind failed */
#define VURO_STATE_PORT_NETWORK_CONNECT_FAILED (-0x0F10)   /* connect failed */
#define VURO_STATE_PORT_NETWORK_SELECT_FAILED (-0x0F11)    /* select failed */
#define VURO_STATE_PORT_NETWORK_SEND_FAILED (-0x0F12)      /* send failed, or no valid UDP destination */
#define VURO_STATE_PORT_NETWORK_RECV_FAILED (-0x0F13)      /* receive failed */
#define VURO_STATE_PORT_NETWORK_SEND_CLOSED (-0x0F14)      /* the connection took no data */
#define VURO_STATE_PORT_NETWORK_RECV_CLOSED (-0x0F15)      /* the peer closed the connection */
#define VURO_STATE_PORT_TLS_INVALID_CRED_OPTION (-0x0F16)  /* unsupported security option */
#define VURO_STATE_PORT_TLS_INVALID_MAX_FRAGMENT (-0x0F17) /* max_tls_fragment is 0 */
#define VURO_STATE_PORT_TLS_INVALID_SERVER_CERT (-0x0F18)  /* CA certificate missing or not parsable */
#define VURO_STATE_PORT_TLS_INVALID_CLIENT_CERT (-0x0F19)  /* client certificate refused */
#define VURO_STATE_PORT_TLS_INVALID_CLIENT_KEY (-0x0F1A)   /* client private key not parsable */
#define VURO_STATE_PORT_TLS_INVALID_RECORD (-0x0F1D)       /* invalid TLS record */
#define VURO_STATE_PORT_TLS_RECV_FAILED (-0x0F1E)          /* TLS receive failed */
#define VURO_STATE_PORT_TLS_SEND_FAILED (-0x0F1F)          /* TLS send failed */
#define VURO_STATE_PORT_TLS_RECV_CLOSED (-0x0F20)          /* peer closed the TLS connection (receive) */
#define VURO_STATE_PORT_TLS_SEND_CLOSED (-0x0F21)          /* peer closed the TLS connection (send) */
#define VURO_STATE_PORT_TLS_CONFIG_PSK_FAILED (-0x0F22)    /* configuring the pre-shared key failed */
#define VURO_STATE_PORT_TLS_HANDSHAKE_FAILED (-0x0F23)     /* TLS handshake failed */
#define VURO_STATE_PORT_NETWORK_ABORTED (-0x0F24)          /* set-up stopped: vuro_sysdep_network_aborted() */
/* Core-log code of the TLS adapter's messages. */
#define VURO_STATE_PORT_TLS_LOG (-0x1000)
/* A connect that did not complete within the connect time-out,
 * VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT (-0x0315), is in vuro_core.h: its
 * value lies in the MQTT range, whose client logs its own time-outs under it. */

/* ---- Socket types (network option CORE_NETOPT_SOCKET_TYPE) ---- */
#define CORE_SOCKET_TCP_CLIENT 0u /* the only type the SDK uses */
#define CORE_SOCKET_TCP_SERVER 1u /* not supported: VURO_STATE_PORT_TCP_SERVER_NOT_SUPPORTED */
#define CORE_SOCKET_UDP_CLIENT 2u /* a connected datagram socket */
#define CORE_SOCKET_UDP_SERVER 3u /* a datagram socket bound to the local port */

/* ---- Network options (entry core_sysdep_network_setopt) ---- */
typedef uint32_t core_sysdep_network_option_t;
#define CORE_NETOPT_SOCKET_TYPE 0u        /* uint32_t: socket type */
#define CORE_NETOPT_HOST 1u               /* text: host name or address; copied */
#define CORE_NETOPT_BACKUP_IP 2u          /* text: IPv4 address tried when the name cannot be resolved */
#define CORE_NETOPT_PORT 3u               /* uint16_t: port */
#define CORE_NETOPT_CONNECT_TIMEOUT_MS 4u /* uint32_t: connect time-out in ms (default 10000) */
#define CORE_NETOPT_CRED 5u               /* vuro_tls_credential_t: security credential (TLS adapter) */
#define CORE_NETOPT_PSK 6u                /* vuro_psk_pair_t: pre-shared-key pair (TLS adapter) */
#define CORE_NETOPT_MAX 6u

/* Default connect time-out of a new network handle. */
#define CORE_SYSDEP_DEFAULT_CONNECT_TIMEOUT_MS 10000u

/* Peer address of a UDP-server socket: filled by receive, read by send. */
typedef struct {
    char addr[16]; /* dotted IPv4 address, terminated */
    uint16_t port; /* host byte order */
} core_sysdep_addr_t;

/*
 * The system-dependency table: fifteen entries, in this order. Every entry may
 * be called from any thread; a network handle is used by one sender and one
 * receiver at a time (the layers hold their send and receive locks). Network
 * entries return 0 or a byte count, or a VURO_STATE_PORT_* code of this header:
 * VURO_STATE_PORT_INPUT_NULL_POINTER (null handle or buffer),
 * VURO_STATE_PORT_INPUT_OUT_RANGE (option out of range or zero length or
 * time-out), VURO_STATE_PORT_MALLOC_FAILED, and those named at the entry; the
 * TLS adapter's entries add its VURO_STATE_PORT_TLS_* codes.
 */
typedef struct {
    /* allocate size bytes; name is the requesting module's tag ("MQTT", "TLS", "http2", ...) */
    void *(*core_sysdep_malloc)(uint32_t size, const char *name);
    void (*core_sysdep_free)(void *ptr);
    /* current time in milliseconds (only differences are used) */
    uint64_t (*core_sysdep_time)(void);
    void (*core_sysdep_sleep)(uint64_t time_ms);
    /* create an unconnected network handle, or null */
    void *(*core_sysdep_network_init)(void);
    /* copies texts and the credential; VURO_STATE_PORT_INPUT_NULL_POINTER,
     * VURO_STATE_PORT_INPUT_OUT_RANGE, VURO_STATE_PORT_MALLOC_FAILED */
    int32_t (*core_sysdep_network_setopt)(void *handle, core_sysdep_network_option_t option, void *data);
    /* connects, blocking up to the connect time-out; VURO_STATE_PORT_MISSING_HOST,
     * VURO_STATE_PORT_TCP_SERVER_NOT_SUPPORTED, VURO_STATE_PORT_UNKNOWN_SOCKET_TYPE,
     * VURO_STATE_PORT_NETWORK_DNS_FAILED, VURO_STATE_PORT_NETWORK_SOCKET_FAILED ...
     * VURO_STATE_PORT_NETWORK_CONNECT_FAILED (socket, bind or connect failed),
     * VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT, the TLS set-up codes,
     * VURO_STATE_PORT_NETWORK_ABORTED (stopped, vuro_sysdep_network_aborted) */
    int32_t (*core_sysdep_network_establish)(void *handle);
    /* bytes received (0 when the time-out passed with nothing), or a negative code:
     * VURO_STATE_PORT_NETWORK_SELECT_FAILED (wait failed), VURO_STATE_PORT_NETWORK_RECV_FAILED /
     * VURO_STATE_PORT_TLS_RECV_FAILED (receive failed), VURO_STATE_PORT_NETWORK_RECV_CLOSED /
     * VURO_STATE_PORT_TLS_RECV_CLOSED (peer closed); blocks up to timeout_ms */
    int32_t (*core_sysdep_network_recv)(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                        core_sysdep_addr_t *addr);
    /* bytes sent (possibly short when the time-out passed), or a negative code:
     * VURO_STATE_PORT_NETWORK_SELECT_FAILED (wait failed), VURO_STATE_PORT_NETWORK_SEND_FAILED /
     * VURO_STATE_PORT_TLS_SEND_FAILED (send failed), VURO_STATE_PORT_NETWORK_SEND_CLOSED /
     * VURO_STATE_PORT_TLS_SEND_CLOSED (connection closed); blocks up to timeout_ms */
    int32_t (*core_sysdep_network_send)(void *handle, const uint8_t *buffer, uint32_t len,
                                        uint32_t timeout_ms, core_sysdep_addr_t *addr);
    /* close and release; *handle is set to null; 0 or VURO_STATE_PORT_INPUT_NULL_POINTER */
    int32_t (*core_sysdep_network_deinit)(void **handle);
    void (*core_sysdep_rand)(uint8_t *output, uint32_t output_len);
    void *(*core_sysdep_mutex_init)(void);
    void (*core_sysdep_mutex_lock)(void *mutex);
    void (*core_sysdep_mutex_unlock)(void *mutex);
    /* destroy and release; *mutex is set to null */
    void (*core_sysdep_mutex_deinit)(void **mutex);
} vuro_sysdep_portfile_t;

/* ---- Security credential (network option CORE_NETOPT_CRED) ---- */
#define VURO_TLS_CRED_NONE 0u /* plain connection */
#define VURO_TLS_CRED_X509 1u /* server certificate checked against ca_cert_text */
#define VURO_TLS_CRED_PSK 2u  /* pre-shared key (TLS_PSK_WITH_AES_128_CBC_SHA) */

typedef struct {
    uint32_t option;              /* VURO_TLS_CRED_* */
    uint32_t max_tls_fragment;    /* largest TLS record the client asks for; must not be 0 */
    uint8_t reserved_flag;        /* set to 1 by callers; unused */
    const char *ca_cert_text;     /* trusted CA certificate(s), PEM, terminated */
    uint32_t ca_cert_length;      /* length without the terminator */
    const char *client_cert_text; /* optional client certificate, PEM */
    uint32_t client_cert_length;
    const char *client_key_text; /* optional client private key, PEM */
    uint32_t client_key_length;
    uint32_t reserved; /* zero */
} vuro_tls_credential_t;

/* Pre-shared-key pair (network option CORE_NETOPT_PSK); the key text itself is the key. */
typedef struct {
    const char *psk_id_text;
    const char *psk_key_text;
} vuro_psk_pair_t;

/* Installs the table (through the TLS adapter); null uninstalls. The application's table must
 * stay valid while installed: the adapter calls its entries. Any thread; installing the same
 * table again while the layers run is safe. */
void vuro_sysdep_set_portfile(const vuro_sysdep_portfile_t *portfile);

/* The table in force, or null when none is set or any entry is null. Any thread. */
vuro_sysdep_portfile_t *vuro_sysdep_get_portfile(void);

/*
 * Diagnostic traces on standard output, one switch for the whole process: the
 * POSIX table's connection and error notes, the HTTP/2 layer's frame and
 * header traces, the HTTP client's request heads and the SDK log's own
 * notices (log set-up, new log files). On by default; 0 turns all of them
 * off, any other value back on. Any thread, any time, before or after the
 * SDK starts. The SDK's log (log_print, stderr and files) is not affected.
 */
void vuro_sysdep_set_stdout_trace(uint8_t on);
/* 1 when the traces are on, else 0. */
uint8_t vuro_sysdep_get_stdout_trace(void);

/*
 * Stopping a connection set-up in progress. While a layer establishes a
 * network handle (core_sysdep_network_establish) it marks the calling thread;
 * this returns 1 on that thread once the application has stopped the layer
 * meanwhile (vuro_mqtt_disconnect, vuro_mqtt_deinit), else 0. The POSIX
 * table's name look-up and connect and the TLS adapter's handshake look at
 * it every few tens of milliseconds and then give up with VURO_STATE_PORT_NETWORK_ABORTED, so a stop
 * does not wait for their time-outs. An application's own table may poll it
 * in its establish the same way (from the establishing thread); one that
 * does not runs its set-up to its own time-outs, and the layer then drops
 * the connection unused. Any thread; does not block.
 */
uint8_t vuro_sysdep_network_aborted(void);

/* The POSIX table (Linux, POSIX threads, BSD sockets). */
extern vuro_sysdep_portfile_t g_vuro_sysdep_portfile;

/*
 * TLS adapter: remembers portfile as the lower table and returns a process-wide
 * copy of it whose network entries run TLS over the lower network when a
 * handle carries a credential asking for it. Null gives null.
 */
vuro_sysdep_portfile_t *vuro_sysdep_get_adapter_portfile(const vuro_sysdep_portfile_t *portfile);

/*
 * Wipes the TLS sessions the adapter keeps for resuming handshakes (their
 * master secrets included); the next connection to each server then runs a
 * full handshake. Call it when the device stops using the cloud (ovra_tg_deinit
 * does) or whenever saved secrets must not stay in memory. Any thread, any
 * time; connections already established are not affected. Does not block
 * beyond a short lock.
 */
void vuro_sysdep_flush_tls_sessions(void);

/* Bytes currently held by Mbed TLS through the adapter's allocator, and their peak. */
extern uint32_t g_mbedtls_total_mem_used;
extern uint32_t g_mbedtls_max_mem_used;

/* ---- POSIX table entries (also reachable through g_vuro_sysdep_portfile) ---- */
void *core_sysdep_malloc(uint32_t size, const char *name);
void core_sysdep_free(void *ptr);
uint64_t core_sysdep_time(void);
void core_sysdep_sleep(uint64_t time_ms);
void *core_sysdep_network_init(void);
int32_t core_sysdep_network_setopt(void *handle, core_sysdep_network_option_t option, void *data);
int32_t core_sysdep_network_establish(void *handle);
int32_t core_sysdep_network_recv(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr);
int32_t core_sysdep_network_send(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr);
int32_t core_sysdep_network_deinit(void **handle);
void core_sysdep_rand(uint8_t *output, uint32_t output_len);
void *core_sysdep_mutex_init(void);
void core_sysdep_mutex_lock(void *mutex);
void core_sysdep_mutex_unlock(void *mutex);
void core_sysdep_mutex_deinit(void **mutex);

/* ---- TLS adapter entries (installed in the adapter table) ---- */
void *adapter_network_init(void);
int32_t adapter_network_setopt(void *handle, core_sysdep_network_option_t option, void *data);
int32_t adapter_network_establish(void *handle);
int32_t adapter_network_recv(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                             core_sysdep_addr_t *addr);
int32_t adapter_network_send(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                             core_sysdep_addr_t *addr);
int32_t adapter_network_deinit(void **handle);

/* The adapter's accounting allocator for Mbed TLS (8-byte header per block). */
void *adapter_mbedtls_calloc(size_t count, size_t size);
void adapter_mbedtls_free(void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* VURO_SYSDEP_H */
