#ifndef ROZI_LOAD_PEM_H
#define ROZI_LOAD_PEM_H

#include <QString>

#include "load_base.h"

// Any PEM file: the first "-----BEGIN " header in the file's first
// sniffLimit bytes chooses the descriptor that reads it; a file that starts
// with a key (a certificate exported with its key) gives its certificates
// too. It shows its own errors (and those of the descriptor it chose) and
// never throws.
class load_pem : public load_base
{
public:
    load_pem();
    pki_base *loadFile(const QString &fname) override;

    // The same, but the failure is thrown instead of shown.
    pki_base *loadOrThrow(const QString &fname);

    static const int sniffLimit = 64 * 1024;
};

// A new descriptor for the PEM object whose header is in text, or null.
// Removes from text everything up to and including the header's
// "-----BEGIN ".
load_base *pemLoaderFor(QString &text);

#endif
