/*
 * Passes the arguments and standard streams to run and returns its status.
 */
#include "calibrate.h"

int main(int argc, char** argv) {
    return quarvel::calibrate::run(argc, argv, stdout, stderr);
}
