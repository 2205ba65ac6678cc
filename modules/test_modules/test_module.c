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
 *
 * init keeps a copy of the parameter "echo" and the number of times it ran in the context it
 * returns (TestModuleContext), so that tests can see what the loader handed over. */
#include <sentryd/module.h>
#include <stdio.h>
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

/* Kind 2: a method without an exchange that names the user "tester". Kind 1: no exchange. */
static int Method(void* ctx, ModuleIoContext* io, int* state, double* budget,
                  ModuleCredentials* credentials, int command, const ModuleServices* services) {
    (void)ctx, (void)io, (void)state, (void)budget, (void)command, (void)services;
    if (credentials != NULL && (TM_KIND & MODULE_KIND_SERVER_METHOD))
        snprintf(credentials->name, sizeof credentials->name, "tester");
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
