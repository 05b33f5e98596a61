/*
 * Passes the command line to runMain, which never returns.
 */
#include "cli/dispatch.h"

int main(int argc, char** argv) {
    brenvik::runMain(argc, argv);
}
