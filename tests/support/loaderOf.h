#ifndef ROZI_TEST_LOADEROF_H
#define ROZI_TEST_LOADEROF_H

#include <QString>

class load_base;

// The import descriptor of a kind ("key", "req", "cert", "p7", "p12",
// "temp", "crl", "db", "pem"), as the command line's options choose them;
// the caller owns it. Any other kind gives the plain load_base.
load_base *loaderOf(const QString &kind);

#endif
