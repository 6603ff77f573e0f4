#include <cstdio>

// The service host comes next; until then the program refuses to start.
int ZolServerMain(int, char**) {
    std::fprintf(stderr, "ZolServer: the service host is not built yet\n");
    return 1;
}
