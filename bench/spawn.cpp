// Runs a program and reports its peak memory and CPU time from wait4(). A child's peak
// counts what it inherited at fork, so the launcher must be smaller than what it measures:
// a Python runner would put its own size in every figure.
//   bench_spawn PROGRAM [ARGS...]   prints "SPAWN status=N maxrss_kb=N cpu=S" on stderr

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        return 2;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(stderr, "SPAWN status=%d maxrss_kb=%ld cpu=%.3f\n", code, usage.ru_maxrss,
                 double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    return code;
}
