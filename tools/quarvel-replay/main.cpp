/*
 * Passes the arguments and standard streams to run, returning its result.
 */
#include "replay.h"

#include <cstdio>

int main(int argc, char** argv) {
    return quarvel::replay::run(argc, argv, stdin, stdout, stderr);
}
