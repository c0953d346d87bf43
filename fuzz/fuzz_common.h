// Shared pieces of the fuzz targets: the daemon's reports kept off the
// terminal and the system log, fatal reports caught as exceptions, the
// memory that a fatal report leaves behind given back, and the simulated
// kernel behind a provider that marks its own allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What kolvd_exit throws in a fuzz target instead of ending the process.
struct FuzzExit {
    int status;
};

// Once, from LLVMFuzzerInitialize: log lines are swallowed; the daemon's
// standard output and standard error go to /dev/null (unless
// KOLVD_FUZZ_VERBOSE is set) while the sanitizers and the fuzzer keep the
// real descriptors; the simulated kernel is reached through a provider that
// marks its allocations; the libraries' lazily built state is built now.
void fuzz_setup();

// The standard error the process started with, for the targets' reports of
// a finding (the daemon's own may point to /dev/null).
FILE *fuzz_report();

// kolvd_exit throws FuzzExit from now on.
void fuzz_exits_throw();
// kolvd_exit is a finding from now on: the status is printed, then abort().
void fuzz_exits_abort();

// Between these two, the blocks allocated outside the simulated kernel are
// noted. fuzz_track_end(true) frees those still allocated: a fatal report
// leaves what its callers allocated unreachable (the daemon would end
// there), and the leak checker is to report only what a run that goes on
// loses.
void fuzz_track_begin();
void fuzz_track_end(bool fatal);

// Runs fn; -1 when it returned, or the status of the fatal report that
// ended it (its leftovers freed).
template <class Fn>
int fuzz_run_catching(Fn fn)
{
    int status = -1;
    fuzz_track_begin();
    try {
        fn();
    } catch (const FuzzExit &e) {
        status = e.status;
    }
    fuzz_track_end(status >= 0);
    return status;
}

// Calls fn(line, length) for each newline-separated line of the input, at
// most max_lines of them (a line is not NUL-terminated).
template <class Fn>
void fuzz_lines(const uint8_t *data, size_t size, size_t max_lines, Fn fn)
{
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    for (size_t n = 0; p < end && n < max_lines; n++) {
        const char *nl = p;
        while (nl < end && *nl != '\n')
            nl++;
        fn(p, static_cast<size_t>(nl - p));
        p = nl + 1;
    }
}
