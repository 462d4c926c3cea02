#ifndef ROZI_OPENSSL_ERRORS_H
#define ROZI_OPENSSL_ERRORS_H

#include <QStringList>

// The one place that reads the library's error queue. Every entry is
// returned in queue order; with echo set each is also printed as
// "OpenSSL error: %s\n" on standard error.
QStringList drainOpensslErrors(bool echo);

#endif
