/*
 * Hands control to launcher::run and returns its exit status.
 */
#include "lib/run.h"

int main() { return launcher::run(); }
