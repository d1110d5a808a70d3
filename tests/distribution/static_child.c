/* The child of the empty-root test, linked statically: prints its arguments
   and the data file unpacked beside it, and exits with 7. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) printf("arg[%d]=%s\n", i, argv[i]);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 64);
    if (n <= 0) return 100;
    path[n] = '\0';
    strcpy(strrchr(path, '/') + 1, "data/note.txt");
    FILE* f = fopen(path, "r");
    if (!f) return 101;
    char line[256];
    while (fgets(line, sizeof line, f)) printf("note=%s", line);
    fclose(f);
    return 7;
}
