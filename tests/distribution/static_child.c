/* The child of the empty-root test, linked statically: prints its arguments,
   the variables the launcher set for it, the path it was started from and
   the data file unpacked beside it, and exits with 7.  It needs no /proc:
   its own path is the name the kernel was given at exec. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) printf("arg[%d]=%s\n", i, argv[i]);
    const char* directory = getenv("ZORBEL_ONEFILE_DIRECTORY");
    const char* argv0 = getenv("ZORBEL_ORIGINAL_ARGV0");
    printf("directory=%s\n", directory ? directory : "(unset)");
    printf("original argv0=%s\n", argv0 ? argv0 : "(unset)");
    const char* self = (const char*)getauxval(AT_EXECFN);
    if (!self || strlen(self) > 4000 || !strrchr(self, '/')) return 100;
    printf("self=%s\n", self);
    char path[4096];
    strcpy(path, self);
    strcpy(strrchr(path, '/') + 1, "data/note.txt");
    FILE* f = fopen(path, "r");
    if (!f) return 101;
    char line[256];
    while (fgets(line, sizeof line, f)) printf("note=%s", line);
    fclose(f);
    return 7;
}
