/*
 * Arms an alarm on construction and cancels it on destruction; if it fires, the handler writes to
 * stderr and ends the process.
 */
#include "HangGuard.h"

#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace {

void timedOut(int)
{
    static const char text[] = "HangGuard: the test ran past its time, most likely blocked\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(124);
}

}

HangGuard::HangGuard(unsigned seconds)
{
    std::signal(SIGALRM, timedOut);
    ::alarm(seconds);
}

HangGuard::~HangGuard()
{
    ::alarm(0);
}
