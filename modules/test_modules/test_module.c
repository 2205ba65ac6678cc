/* One configurable test module. Compile-time definitions choose what it is:
 *   TM_NAME        module name (entry point TM_NAME_identify; without it the only entry
 *                  point is some_other_module_identify)
 *   TM_KIND        kind bits of the descriptor
 *   TM_NUMBER      slot number
 *   TM_METHOD      method name (a string)
 *   TM_DISPLAY     display name (a string), or absent for none
 *   TM_VERSION     interface version reported (default MODULE_INTERFACE_VERSION)
 *   TM_NULL_DESCRIPTOR  the entry point returns NULL
 *   TM_NO_INIT     no init function
 *   TM_UNUSABLE    init returns NULL
 *   TM_ENCAPSULATE the server-side method installs IO hooks: every later byte travels in
 *                  packets of a 2-byte length (network order) and the payload XORed with 0x5A
 *
 * init keeps a copy of the parameter "echo" and the number of times it ran in the context it
 * returns (TestModuleContext), so that tests can see what the loader handed over. */
#include <sentryd/module.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#ifndef TM_VERSION
#define TM_VERSION MODULE_INTERFACE_VERSION
#endif

#define TM_CAT2(a, b) a##b
#define TM_CAT(a, b) TM_CAT2(a, b)

typedef struct TestModuleContext {
    unsigned magic; /* 0x7e57 */
    int initCount;
    char echo[64];
    char realmOfAny[16];
} TestModuleContext;

static __attribute__((unused)) TestModuleContext context = {0x7e57, 0, "", ""};

#ifndef TM_NO_INIT
static void* Init(ModuleParameters* parameters, const ModuleServices* services) {
    const char* echo = parameters->lookup("echo", parameters->table);
    ++context.initCount;
    snprintf(context.echo, sizeof context.echo, "%s", echo ? echo : "(none)");
    if (services != NULL && services->realmNumber != NULL)
        snprintf(context.realmOfAny, sizeof context.realmOfAny, "%d", services->realmNumber("any"));
#ifdef TM_UNUSABLE
    return NULL;
#else
    return &context;
#endif
}
#endif

#ifdef TM_ENCAPSULATE
static int Xor(ModuleIoDescriptor* in, ModuleIoDescriptor* out, int operation, void* ctx) {
    (void)ctx;
    uint32_t skip = operation == MODULE_IO_DECODE ? 2 : 0;
    uint32_t head = operation == MODULE_IO_ENCODE ? 2 : 0;
    if (operation != MODULE_IO_ENCODE && operation != MODULE_IO_DECODE) return -1;
    if (in->length < skip || in->length - skip > 0xffff) return -1;
    uint32_t n = in->length - skip;
    out->data = malloc(n + head + 1);
    if (out->data == NULL) return -1;
    if (head) {
        out->data[0] = (uint8_t)(n >> 8);
        out->data[1] = (uint8_t)n;
    }
    for (uint32_t i = 0; i < n; ++i) out->data[head + i] = in->data[skip + i] ^ 0x5A;
    out->length = out->size = n + head;
    return 0;
}
static int PacketSize(ModuleIoDescriptor* raw, int operation, void* ctx) {
    (void)operation, (void)ctx;
    if (raw->length < 2) return (int)(2 - raw->length);
    uint32_t whole = 2 + ((uint32_t)raw->data[0] << 8 | raw->data[1]);
    return raw->length >= whole ? 0 : (int)(whole - raw->length);
}
static int releases;
static void Release(void* ctx) {
    (void)ctx;
    ++releases;
}
MODULE_EXPORT int TM_CAT(TM_NAME, _releases)(void) {
    return releases;
}
#endif

/* Kind 2: a method without an exchange that names the user "tester". Kind 1: no exchange. */
static int Method(void* ctx, ModuleIoContext* io, int* state, double* budget,
                  ModuleCredentials* credentials, int command, const ModuleServices* services) {
    (void)ctx, (void)io, (void)state, (void)budget, (void)command, (void)services;
    /* The kind is a compile-time constant; testing it first keeps clang from warning about a
       constant operand of "&&". */
    if ((TM_KIND & MODULE_KIND_SERVER_METHOD) != 0 && credentials != NULL)
        snprintf(credentials->name, sizeof credentials->name, "tester");
#ifdef TM_ENCAPSULATE
    io->moduleContext = NULL;
    io->encapsulate = Xor;
    io->packetSize = PacketSize;
    io->release = Release;
#endif
    return MODULE_METHOD_DONE;
}

/* Kind 4: upper-cases what travels to the client. */
static int Filter(ModuleRelayBuffer* received, ModuleRelayBuffer* toSend,
                  ModuleConnectionInfo* conn, void* filterContext, int* direction, int* state) {
    (void)toSend, (void)conn, (void)filterContext, (void)state;
    if (*direction == MODULE_DIR_TO_CLIENT)
        for (uint32_t i = 0; i < received->length; ++i)
            if (received->data[i] >= 'a' && received->data[i] <= 'z') received->data[i] -= 32;
    return 1; /* send it on */
}
static int FilterSetup(void* ctx, ModuleConnectionInfo* conn, ModuleFilterOps* ops) {
    (void)ctx, (void)conn;
    ops->context = NULL;
    ops->filter = Filter;
    ops->release = NULL;
    return 0;
}

/* Kind 32: denies the user "denied". */
static int Authorize(void* ctx, ModuleConnectionInfo* conn) {
    (void)ctx;
    return strcmp(conn->userName, "denied") == 0 ? -1 : 0;
}

/* Kind 16: answers success and ends at once. */
static int CommandClose(ModuleConnectionInfo* conn, void* commandContext) {
    (void)conn, (void)commandContext;
    return 0;
}
static int CommandRecv(ModuleRelayBuffer* buffer, ModuleConnectionInfo* conn, void* commandContext,
                       int* direction) {
    (void)buffer, (void)conn, (void)commandContext, (void)direction;
    return 0;
}
static int CommandSetup(void* ctx, ModuleIoContext* client, ModuleConnectionInfo* conn,
                        ModuleCommandOps* ops) {
    (void)ctx, (void)conn;
    static const uint8_t reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (client->socket >= 0) {
        ssize_t n = send(client->socket, reply, sizeof reply, MSG_NOSIGNAL);
        (void)n;
    }
    ops->context = NULL;
    ops->send = NULL;
    ops->recv = CommandRecv;
    ops->close = CommandClose;
    return 0;
}

static ModuleHandlerFn Handler(void) {
    switch (TM_KIND & MODULE_KIND_MASK) {
        case MODULE_KIND_CLIENT_METHOD:
        case MODULE_KIND_SERVER_METHOD:
            return (ModuleHandlerFn)Method;
        case MODULE_KIND_FILTER:
            return (ModuleHandlerFn)FilterSetup;
        case MODULE_KIND_COMMAND:
            return (ModuleHandlerFn)CommandSetup;
        case MODULE_KIND_AUTHORIZATION:
            return (ModuleHandlerFn)Authorize;
        default:
            return NULL;
    }
}

static ModuleDescriptor descriptor = {TM_VERSION,
                                      NULL,
                                      TM_KIND,
                                      TM_NUMBER,
                                      TM_METHOD,
                                      NULL,
#ifdef TM_DISPLAY
                                      TM_DISPLAY,
#else
                                      NULL,
#endif
                                      "A module the tests load.",
#ifdef TM_NO_INIT
                                      NULL,
#else
                                      Init,
#endif
                                      0,
                                      0};

/* Without TM_NAME the library exports an entry point under another module's name only. */
#ifndef TM_NAME
#define TM_NAME some_other_module
#endif
MODULE_EXPORT ModuleDescriptor* TM_CAT(TM_NAME, _identify)(void) {
    descriptor.handler = Handler();
#ifdef TM_NULL_DESCRIPTOR
    return NULL;
#else
    return &descriptor;
#endif
}
