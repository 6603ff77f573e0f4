// Program entry: the service host (service/) does everything else.
#include "service/service_host.h"

int main(int argc, char** argv) { return ZolServerMain(argc, argv); }
