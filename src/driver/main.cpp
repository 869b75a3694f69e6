// Tolvar: post-processes stored FidoNet mail by masks and actions.
#include "driver/program.h"

int main(int argc, char** argv) { return tolvar::run_program(argc, argv); }
