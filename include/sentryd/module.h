/*
 * sentryd module interface, version 6.
 *
 * A module is a shared library that the server loads for every `module` line of its policy
 * file, and that the administration tool loads to learn what the module does. This header is
 * everything a module needs: it depends on the C standard headers only and can be compiled as
 * C (C11) or C++.
 *
 * The contract in short:
 *
 *   1. The policy line `module NAME FILE [key=value ...]` names the module. FILE "-" makes the
 *      server look for "NAME.so", then "libNAME.so", in its module directory.
 *   2. The library exports `ModuleDescriptor *NAME_identify(void)` (C linkage). It returns
 *      the address of a writable descriptor the module owns (not const: the loader writes
 *      the library handle into `library`; nothing else in it is ever written), which must
 *      stay valid while the library is loaded.
 *   3. If the descriptor has an `init`, the server calls it once per policy read with the
 *      line's parameters and the services table. Its result is the module's context word,
 *      passed back to every call of the handler; 0 means "this module cannot be used" and
 *      stops the server. The parameter table is freed when init returns: copy what you need.
 *   4. The server registers `handler` in the table its kind bit selects, under the slot
 *      `number` and the name `methodName` (or the line's "!module_name" parameter). Policy
 *      rules refer to the module by that name.
 *
 * The server reads the policy again on every reconfigure: the library stays loaded (dlopen
 * only adds a reference), init is called again and the new entry replaces the old one of the
 * same number. The server never unloads a module and calls no clean-up of its own. A context
 * that an earlier init returned may still be in use by connections that began before the
 * reconfigure: never free it (hand it out again when the parameters did not change).
 *
 * Where modules come from: only the server's module directory (registry value "Module
 * Directory"), never the library search path or the working directory; a file or directory
 * that anyone but root or the server's own user could write is refused. See docs/modules.md.
 *
 * Threads: init runs on the thread that reads the policy. Handlers run on connection
 * threads, many at once: a handler must be safe to call concurrently, and the context word
 * is shared by every connection.
 *
 * Layouts: every record below is declared in the platform's native layout (x86-64, LP64:
 * pointers and "words" are 64 bits, fields in the order written). Fields are never reordered
 * between versions; a change of layout changes MODULE_INTERFACE_VERSION.
 *
 * Texts: every `char[256]` field is NUL-terminated and holds at most 255 characters.
 * Client-chosen texts (user names, host names) are as received: when you log them pass them
 * as "%s" arguments, never as a format.
 */
#ifndef SENTRYD_MODULE_H
#define SENTRYD_MODULE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one interface version the server and the administration tool accept. */
#define MODULE_INTERFACE_VERSION 6

#define MODULE_TEXT_SIZE 256

/* ----------------------------------------------------------------------------------------
 * Kind bits of ModuleDescriptor.flags. Each kind selects one of the server's handler tables.
 * If several kind bits are set, the server takes the first present in the order 1, 8, 2, 4,
 * 16, 32; set exactly one.
 */
#define MODULE_KIND_CLIENT_METHOD                                                            \
    0x01                               /* client side of an authentication method: used when \
                                          the server negotiates with an upstream server */
#define MODULE_KIND_SERVER_METHOD 0x02 /* server side of an authentication method */
#define MODULE_KIND_FILTER 0x04        /* content filter of the relay */
#define MODULE_KIND_UNCONSULTED 0x08   /* registered, but the server never calls it */
#define MODULE_KIND_COMMAND 0x10       /* a SOCKS command (request command byte = number) */
#define MODULE_KIND_AUTHORIZATION 0x20 /* access check after the policy permitted a request */
#define MODULE_KIND_MASK 0x3f
/* A method that may install encapsulation hooks on the IoContext (see ModuleIoContext). A
 * method without this bit that installs them fails the connection. */
#define MODULE_FLAG_ENCAPSULATES 0x400

/* ----------------------------------------------------------------------------------------
 * Records shared with the server.
 */

/* An address: IPv4 (family 2: port and address in network byte order, the first 16 bytes
 * are a struct sockaddr_in), IPv6 (family 10, only while the server's IPv6 setting is on:
 * the first 28 bytes are a struct sockaddr_in6, so the address is data[4..19]; an IPv4 peer
 * seen through the dual-stack listener is always given as family 2) or a name (family 255:
 * port in network byte order, then the NUL-terminated host name). 260 bytes. */
#define MODULE_FAMILY_INET 2
#define MODULE_FAMILY_INET6 10
#define MODULE_FAMILY_NAME 255
typedef struct ModuleNetAddress {
    uint16_t family;
    uint16_t port;
    char data[256]; /* IPv4 address bytes 0..3, the sockaddr_in6 tail, or the host name */
} ModuleNetAddress;

/* Credentials handler operations (see ModuleCredentials.handler). */
#define MODULE_CREDENTIALS_GROUP 1    /* `element` is a ModuleUserElement of kind 2 */
#define MODULE_CREDENTIALS_USER 2     /* `element` is a ModuleUserElement of kind 0 */
#define MODULE_CREDENTIALS_USERNAME 3 /* `element` is the 256-byte accounting user name */

/* One element of a rule's user field, as the credentials handler receives it: written
 * "name", "realm:name" (kind 0) or "+group", "+realm:group" (kind 2). `realm` is the realm
 * number of the realm text (services->realmNumber gives the number of a text; the realm of
 * an element written without one is the number of "any"). */
typedef struct ModuleUserElement {
    uint32_t realm;
    uint32_t kind; /* 0 user name, 2 module group */
    char name[MODULE_TEXT_SIZE];
} ModuleUserElement;

/* What an authentication method establishes; a server-side method fills it.
 *
 * handler, when set, is called:
 *   - once after the method finished, as handler(3, userName, moduleContext): write the name
 *     the connection is accounted to into the 256-byte userName (without a handler, `name`
 *     is copied there);
 *   - while rules are matched, as handler(2, element, moduleContext) for a plain user
 *     element and handler(1, element, moduleContext) for a module group ("+name"), with
 *     element pointing to a ModuleUserElement (cast to char *): return non-zero when the
 *     connection's user matches it. Without a handler a plain element matches when its realm
 *     is "any" and its name equals `name`; a module group never matches.
 * release, when set, is called with moduleContext when the connection ends. */
typedef int (*ModuleCredentialsHandler)(int operation, char* element, void* moduleContext);
typedef void (*ModuleUserContextRelease)(void* moduleContext);
typedef struct ModuleCredentials {
    char name[MODULE_TEXT_SIZE];
    void* moduleContext;
    ModuleCredentialsHandler handler;
    ModuleUserContextRelease release;
} ModuleCredentials;

/* A byte block handed to and from the encapsulation hooks. For an input, size == length.
 * For an output the server passes {NULL, 0, 0}; the hook stores a block from malloc() in
 * data (the server frees it with free()) and sets length and size. */
typedef struct ModuleIoDescriptor {
    uint8_t* data;
    uint32_t length;
    uint32_t size;
} ModuleIoDescriptor;

/* Operations of the encapsulation hook. */
#define MODULE_IO_ENCODE 1          /* stream bytes to one packet */
#define MODULE_IO_DECODE 2          /* one whole packet to stream bytes */
#define MODULE_IO_ENCODE_DATAGRAM 5 /* a UDP datagram's payload */
#define MODULE_IO_DECODE_DATAGRAM 6

/* (input, output, operation, module context) -> negative on failure. */
typedef int (*ModuleIoEncapsulationHook)(ModuleIoDescriptor* in, ModuleIoDescriptor* out,
                                         int operation, void* moduleContext);
/* (raw bytes received so far, 2, module context) -> bytes still needed for a whole packet,
 * 0 when the packet is complete, negative on failure. */
typedef int (*ModuleIoPacketSizeHook)(ModuleIoDescriptor* raw, int operation, void* moduleContext);
/* Called with the module context when the socket's IO context is released, and when the
 * server refuses the hooks of a method without MODULE_FLAG_ENCAPSULATES. */
typedef void (*ModuleIoReleaseHook)(void* moduleContext);

/* One socket's buffered-IO state. A method with MODULE_FLAG_ENCAPSULATES may, before it
 * returns 0, set moduleContext, encapsulate, packetSize and release: from then on every byte
 * the server exchanges on the socket is encoded and decoded through them. Every other field
 * belongs to the server: read `socket`, never write the buffers. */
typedef struct ModuleIoContext {
    uint8_t* raw;
    uint32_t rawCapacity;
    uint32_t rawLength;
    uint8_t* decoded;
    uint32_t decodedLength;
    uint32_t decodedPosition;
    void* moduleContext;
    ModuleIoEncapsulationHook encapsulate;
    ModuleIoPacketSizeHook packetSize;
    ModuleIoReleaseHook release;
    int socket; /* -1 when none */
} ModuleIoContext;

/* The record of one connection. Read it freely; write only what your kind is documented to
 * write (a command fills destination, outbound address and byte counts as it relays). */
#define MODULE_MAX_PROXY_CANDIDATES 16
typedef struct ModuleConnectionInfo {
    char clientHost[MODULE_TEXT_SIZE];    /* client's host name (or dotted address) */
    char destHost[MODULE_TEXT_SIZE];      /* destination's host name (or dotted address) */
    char requestedName[MODULE_TEXT_SIZE]; /* the name the client asked for, if by name */
    char nextProxyName[MODULE_TEXT_SIZE]; /* upstream server in use */
    char userName[MODULE_TEXT_SIZE];      /* user the connection is accounted to */
    ModuleCredentials credentials;
    char destService[MODULE_TEXT_SIZE];   /* destination port as service name or decimal */
    char clientService[MODULE_TEXT_SIZE]; /* client port as service name or decimal */
    uint8_t nextProxyVersion;             /* 0 direct, 4 or 5 */
    uint8_t nextProxyFlags;
    uint8_t version;      /* SOCKS version of the request */
    uint8_t command;      /* 1 connect, 2 bind, 3 UDP, 128 ping, 129 traceroute, ... */
    uint8_t requestFlags; /* third byte of a version-5 request */
    uint8_t authMethod;   /* chosen method; 255 when none */
    uint16_t useClientPort;
    uint32_t startTime; /* seconds since 1970-01-01 UTC */
    ModuleNetAddress clientAddress;
    ModuleNetAddress destAddress;
    ModuleNetAddress resolvedDest;
    ModuleNetAddress localAddress;
    ModuleNetAddress outboundAddress;
    ModuleNetAddress nextProxyAddress;
    uint64_t bytesIn;  /* destination side -> client */
    uint64_t bytesOut; /* client -> destination side */
    ModuleNetAddress proxyCandidates[MODULE_MAX_PROXY_CANDIDATES];
    int proxyCandidateCount;
    struct tm startLocal; /* local-time breakdown of startTime */
    /* 1 when credentials.name is a version-4 user id that no authentication method checked:
     * what the client says, not a user anyone established. */
    uint8_t userIdClaimed;
} ModuleConnectionInfo;

/* A block of relayed data; `data` is from malloc() and belongs to whoever allocated it. */
typedef struct ModuleRelayBuffer {
    uint8_t* data;
    uint32_t capacity;
    uint32_t length;
} ModuleRelayBuffer;

/* Direction word of the relay. */
#define MODULE_DIR_TO_CLIENT 1 /* from the destination side to the client */
#define MODULE_DIR_TO_SERVER 2 /* from the client to the destination side */
#define MODULE_DIR_EITHER 3

/* Relay states a filter may choose. */
#define MODULE_RELAY_RECV_FRESH 1  /* empty the received buffer, then receive */
#define MODULE_RELAY_RECV_APPEND 2 /* receive, appending to the received buffer */
#define MODULE_RELAY_SEND 3        /* send the to-send buffer, then start over */
#define MODULE_RELAY_SEND_FILTER 4 /* send, then call the filter again */
#define MODULE_RELAY_END 5

/* A command's relay operations. The receive handler appends at data + length, sets
 * *direction and returns the bytes received (> 0; 0 or negative ends the relay). The send
 * handler writes toward direction, lowers length by what it wrote and returns the count. The
 * close handler runs once at the end: log the termination and free the command context. */
typedef int (*ModuleCommandRecv)(ModuleRelayBuffer* buffer, ModuleConnectionInfo* conn,
                                 void* commandContext, int* direction);
typedef int (*ModuleCommandSend)(ModuleRelayBuffer* buffer, ModuleConnectionInfo* conn,
                                 void* commandContext, int direction);
typedef int (*ModuleCommandClose)(ModuleConnectionInfo* conn, void* commandContext);
typedef struct ModuleCommandOps {
    void* context;
    ModuleCommandSend send;
    ModuleCommandRecv recv;
    ModuleCommandClose close;
} ModuleCommandOps;

/* A filter's operations. The filter function returns 0 when it has chosen *state itself
 * (and filled toSend), non-zero to let the relay send the received data unchanged. */
typedef int (*ModuleFilterFn)(ModuleRelayBuffer* received, ModuleRelayBuffer* toSend,
                              ModuleConnectionInfo* conn, void* filterContext, int* direction,
                              int* state);
typedef void (*ModuleFilterRelease)(void* filterContext);
typedef struct ModuleFilterOps {
    void* context;
    ModuleFilterFn filter;
    ModuleFilterRelease release;
} ModuleFilterOps;

/* One slot of a handler table, as the services table's getHandler copies it out. */
typedef void (*ModuleHandlerFn)(void);
typedef struct ModuleHandlerEntry {
    uint32_t number;
    char name[MODULE_TEXT_SIZE];
    void* context;
    uint32_t flags;
    ModuleHandlerFn handler;
} ModuleHandlerEntry;

/* ----------------------------------------------------------------------------------------
 * Handler signatures, by kind. Cast your function to ModuleHandlerFn for the descriptor.
 */

/* Authentication method results. */
#define MODULE_METHOD_DONE 0
#define MODULE_METHOD_AGAIN 1       /* call again when the socket is readable or writable */
#define MODULE_METHOD_AGAIN_WRITE 2 /* call again when writable */
#define MODULE_METHOD_AGAIN_READ 3  /* call again when readable */
#define MODULE_METHOD_FAILED (-1)
#define MODULE_METHOD_IO_ERROR (-2)

struct ModuleServices;

/* Kinds 1 and 2: an authentication method. *state starts at 0 and is the handler's own
 * between calls of one connection; *budget is the time left in seconds (30 at the start),
 * which the handler passes on to services->recv and services->send. command is 0 on the
 * server side (the method runs before the request is read) and the request's command on the
 * client side. A server-side method fills *credentials (at least `name`). */
typedef int (*ModuleMethodHandler)(void* context, ModuleIoContext* io, int* state, double* budget,
                                   ModuleCredentials* credentials, int command,
                                   const struct ModuleServices* services);

/* Kind 16: command setup. Returns 0 with *ops filled, or a negative result after it has sent
 * the client its reply and cleaned up: -1 failure, -3 the client went away, -4 denied. */
typedef int (*ModuleCommandSetup)(void* context, ModuleIoContext* client,
                                  ModuleConnectionInfo* conn, ModuleCommandOps* ops);

/* Kind 4: filter setup, called when a filter rule names the module. Fills *ops. */
typedef int (*ModuleFilterSetup)(void* context, ModuleConnectionInfo* conn, ModuleFilterOps* ops);

/* Kind 32: authorization, called after a permitting rule; 0 permits, anything else denies. */
typedef int (*ModuleAuthorization)(void* context, ModuleConnectionInfo* conn);

/* ----------------------------------------------------------------------------------------
 * Services the server offers a module: a table of 15 words, the same for every module,
 * handed to init and to every method call. Unused words are NULL.
 */

/* Options of recv and send (bits). */
#define MODULE_IO_ALL 1     /* read or write exactly `size` bytes */
#define MODULE_IO_BUDGET 2  /* spend *budget (seconds); fail with ETIMEDOUT when spent */
#define MODULE_IO_RESTART 4 /* retry when interrupted */

/* A module's message catalogue for logOpen: entries sorted by id; texts are printf formats
 * ("%m" is the text of errno). */
typedef struct ModuleMessage {
    int id;
    const char* text;
} ModuleMessage;
typedef struct ModuleCatalogue {
    const ModuleMessage* entries;
    int count;
} ModuleCatalogue;

/* Log categories and levels of logUpdate. */
#define MODULE_LOG_SECURITY 0
#define MODULE_LOG_SYSTEM 1
#define MODULE_LOG_MISC 2
#define MODULE_LOG_FATAL 0
#define MODULE_LOG_ERROR 1
#define MODULE_LOG_WARNING 2
#define MODULE_LOG_INFO 3
#define MODULE_LOG_VERBOSE 4
#define MODULE_LOG_DEBUG 5

typedef struct ModuleServices {
    /* 0: receive through the socket's IO context (io may be NULL for the raw socket). Returns
     * bytes received; -1 with errno on failure, time-out, or when the peer closed. */
    int (*recv)(int socket, ModuleIoContext* io, void* buffer, int size, int flags, int options,
                double* budget);
    /* 1: send through the socket's IO context. Returns bytes sent, or negative. */
    int (*send)(int socket, ModuleIoContext* io, const void* data, int length, int options,
                double* budget);
    /* 2: the numbers registered in the table of `kind` (first kind bit in the order 1, 2, 4,
     * 16, 8, 32): fills buffer (at least 256 bytes) with their low bytes in number order and
     * *count with how many. -1 when *count is below 256 on entry or no table has the kind. */
    int (*listHandlers)(uint32_t kind, uint8_t* buffer, int* count);
    /* 3: copies the entry of `number` in the table of `kind`. -1 when the slot is empty. */
    int (*getHandler)(uint32_t kind, int number, ModuleHandlerEntry* out);
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
    void* reserved8;
    /* 9-11: logging through the server's logging library: open a handle for your own
     * catalogue (0 on failure), log message `id` of it with printf arguments, close. */
    uint32_t (*logOpen)(const ModuleCatalogue* catalogue);
    int (*logUpdate)(uint32_t handle, int category, int level, int id, ...);
    int (*logClose)(uint32_t handle);
    /* 12: what the server knows of the peer of `socket`: mode 1 its reverse-lookup name,
     * 2 the upstream server's name or alias, 3 its dotted address. text receives at most
     * *length - 1 characters; *length is set to the text's length. 0, or -1. */
    int (*getServerAlias)(int socket, char* text, int* length, int mode);
    void* reserved13;
    /* 14: the realm number of a realm text (entered when new), as rules' user elements
     * carry it. Compare ModuleUserElement.realm with it. */
    int (*realmNumber)(const char* realm);
} ModuleServices;

/* ----------------------------------------------------------------------------------------
 * Identification and init.
 */

/* The parameter block handed to init: the parameter table of the `module` line (keys in
 * lower case) and its lookup function, lookup(key, table) -> value or NULL. An item written
 * without "=" has an empty value. */
typedef struct ModuleParameters {
    void* table;
    const char* (*lookup)(const char* key, void* table);
} ModuleParameters;

/* init(parameters, services) -> context word; 0 (NULL) means the module cannot be used. */
typedef void* (*ModuleInit)(ModuleParameters* parameters, const ModuleServices* services);

typedef struct ModuleDescriptor {
    uint32_t version;        /* MODULE_INTERFACE_VERSION */
    void* library;           /* written by the loader */
    uint32_t flags;          /* one kind bit, plus MODULE_FLAG_ENCAPSULATES for a method */
    uint32_t number;         /* slot: method or command number (low byte used) */
    const char* methodName;  /* name registered and named by rules (at most 255 characters) */
    ModuleHandlerFn handler; /* of the kind's signature above */
    const char* displayName; /* or NULL: shown in the log and by the administration tool */
    const char* aboutText;   /* shown by the administration tool's About button */
    ModuleInit init;         /* or NULL: the context word is then 0 */
    uint32_t reserved1;
    uint32_t reserved2;
} ModuleDescriptor;

/* The entry point: NAME_identify, where NAME is the module name of the `module` line. */
typedef ModuleDescriptor* (*ModuleIdentify)(void);

/* Exports a function from a module built with -fvisibility=hidden. */
#define MODULE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif

#endif /* SENTRYD_MODULE_H */
