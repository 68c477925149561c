// A static armhf program for vm-exec's test: its arguments on standard
// output, a line on standard error, and a status of its own.
#include <cstdio>

int main(int argc, char **argv)
{
    std::printf("args:");
    for (int i = 1; i < argc; ++i)
        std::printf("%s%s", i == 1 ? " " : "|", argv[i]);
    std::printf("\n");
    std::fprintf(stderr, "probe on stderr\n");
    return 7;
}
