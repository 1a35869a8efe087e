/*
 * Passes the command line to programEntry and returns its status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return ov::programEntry(argc, argv); }
