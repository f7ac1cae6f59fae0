#pragma once

// A process a test starts ends with the test, on every path: QProcess's destructor ends it
// when the test returns or fails, and on Linux the kernel kills it when the test itself dies
// (an abort, a sanitizer report, a signal), where no destructor runs.
#include <QProcess>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

inline void endsWithTheTest(QProcess& process)
{
#ifdef __linux__
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have died between fork and prctl.
        if (::getppid() != parent)
            ::_exit(1);
    });
#else
    Q_UNUSED(process);
#endif
}
