/*
 * Runs VarnixScheduler::main, takes no arguments and exits with its result.
 */
#include "scheduler/VarnixScheduler.h"

int main() { return kavrell::VarnixScheduler::main(); }
