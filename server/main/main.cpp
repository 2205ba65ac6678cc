/*
 * Passes the command line to ProgramEntry and returns its result as exit status.
 */
#include "server/main/entry.h"

int main(int argc, char** argv) {
    return sentryd::ProgramEntry(argc, argv);
}
