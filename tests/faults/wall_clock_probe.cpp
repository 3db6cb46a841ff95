// Prints the wall clock's seconds (clock_gettime of CLOCK_REALTIME), for the
// fault tests to see that a preloaded clock took effect. Built like the tool,
// so that it takes the preload as the tool does (sanitizer runtime included).
#include <time.h>

#include <cstdio>

int main() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 1;
    std::printf("%lld\n", static_cast<long long>(now.tv_sec));
    return 0;
}
