// Preloaded into the tool by the fault tests: the wall clock (time,
// gettimeofday, clock_gettime of CLOCK_REALTIME) steps forward by
// VEK_WALL_CLOCK_STEP_SECONDS once the process has run for
// VEK_WALL_CLOCK_STEP_AFTER_MS, as an NTP step would. Monotonic clocks are
// left alone.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime RealClockGettime() {
    static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

long EnvironmentNumber(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

// The step in seconds that applies now.
time_t CurrentStep() {
    static timespec started = [] {
        timespec now{};
        RealClockGettime()(CLOCK_MONOTONIC, &now);
        return now;
    }();
    static const long after_ms = EnvironmentNumber("VEK_WALL_CLOCK_STEP_AFTER_MS");
    static const long step_seconds = EnvironmentNumber("VEK_WALL_CLOCK_STEP_SECONDS");
    timespec now{};
    RealClockGettime()(CLOCK_MONOTONIC, &now);
    const long elapsed_ms =
        (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
    return elapsed_ms >= after_ms ? static_cast<time_t>(step_seconds) : 0;
}

}  // namespace

// Default visibility whatever the build's preset: a preloaded library
// replaces the C library's functions only through its dynamic symbols.
#define VEK_INTERPOSED __attribute__((visibility("default")))

extern "C" {

VEK_INTERPOSED int clock_gettime(clockid_t clock, timespec* result) {
    const int status = RealClockGettime()(clock, result);
    if (status == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        result->tv_sec += CurrentStep();
    return status;
}

VEK_INTERPOSED time_t time(time_t* result) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (result != nullptr) *result = now.tv_sec;
    return now.tv_sec;
}

VEK_INTERPOSED int gettimeofday(timeval* result, void*) {
    timespec now{};
    const int status = clock_gettime(CLOCK_REALTIME, &now);
    result->tv_sec = now.tv_sec;
    result->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return status;
}
}
