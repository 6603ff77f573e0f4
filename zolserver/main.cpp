// Program entry: everything else lives in the library.
int ZolServerMain(int argc, char** argv);

int main(int argc, char** argv) { return ZolServerMain(argc, argv); }
