/* Identification entry points that crash, hang, or come with a list of stubs. */
#include <stdlib.h>
#include <unistd.h>

#include "sentryd/module.h"

#if defined(TM_CRASH)

/* abort() raises SIGABRT and never returns, so the caller gets no descriptor and its own process
   dies; only a parent process can observe the outcome. */
MODULE_EXPORT ModuleDescriptor* test_crash_identify_identify(void) {
    abort();
}

#elif defined(TM_HANG)

/* pause() returns after a signal handler has run, so the loop puts the thread back to sleep; only
   a signal that ends the process breaks the hang, which uses no processor time. */
MODULE_EXPORT ModuleDescriptor* test_hang_identify_identify(void) {
    for (;;) pause();
}

#elif defined(TM_ENUMERATE)

/* Both stubs have a null handler and a null init, so they can be identified but have nothing to
   run. */
static ModuleDescriptor alpha = {MODULE_INTERFACE_VERSION,
                                 NULL,
                                 MODULE_KIND_SERVER_METHOD,
                                 150,
                                 "enumalpha",
                                 NULL,
                                 "Enumerated alpha",
                                 "First of two stubs.",
                                 NULL,
                                 0,
                                 0};
static ModuleDescriptor beta = {MODULE_INTERFACE_VERSION,
                                NULL,
                                MODULE_KIND_SERVER_METHOD,
                                151,
                                "enumbeta",
                                NULL,
                                "Enumerated beta",
                                "Second of two stubs.",
                                NULL,
                                0,
                                0};
/* The NULL ends the list, as no count is returned. Each name plus "_identify" is an exported
   function below. */
static const char* const stubs[] = {"enum_beta", "enum_alpha", NULL};

MODULE_EXPORT const char* const* test_enumerate_enumerate(void) {
    return stubs;
}
MODULE_EXPORT ModuleDescriptor* enum_alpha_identify(void) {
    return &alpha;
}
MODULE_EXPORT ModuleDescriptor* enum_beta_identify(void) {
    return &beta;
}

#endif
