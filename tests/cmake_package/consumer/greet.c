/* Prints the data file that the launcher unpacked beside it, and exits with
   the number of its arguments. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    (void)argv;
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 64);
    if (n <= 0) return 100;
    path[n] = '\0';
    strcpy(strrchr(path, '/') + 1, "data/greeting.txt");
    FILE* f = fopen(path, "r");
    if (!f) return 101;
    char line[256];
    while (fgets(line, sizeof line, f)) fputs(line, stdout);
    fclose(f);
    return argc - 1;
}
