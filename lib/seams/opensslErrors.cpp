#include "opensslErrors.h"

#include <cstdio>

#include <openssl/err.h>

// Pops entries until ERR_get_error returns 0, so the queue is empty afterwards; ERR_error_string_n
// cuts a text longer than 255 bytes.
QStringList drainOpensslErrors(bool echo)
{
    QStringList entries;
    unsigned long code;
    char buf[256];
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
        if (echo)
            fprintf(stderr, "OpenSSL error: %s\n", buf);
        entries << QString::fromLatin1(buf);
    }
    return entries;
}
