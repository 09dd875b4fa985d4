// halverd: the workflow host's command line.
#include "host/Commands.h"

int main(int argc, char** argv) { return halverd::host::main(argc, argv); }
