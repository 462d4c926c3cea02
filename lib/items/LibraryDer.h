// An encoding the library made and owns, wiped on release when secret.
#ifndef ROZI_LIBRARYDER_H
#define ROZI_LIBRARYDER_H

#include <QtGlobal>

#include <openssl/crypto.h>

// An encoding made by the library in one pass (its encoders are costly to
// set up, so the length is never asked for separately); a secret one is
// wiped when released.
class LibraryDer
{
public:
    explicit LibraryDer(bool secret = false) : secret(secret) {}
    ~LibraryDer()
    {
        if (secret)
            OPENSSL_clear_free(p, size_t(qMax(n, 0)));
        else
            OPENSSL_free(p);
    }
    LibraryDer(const LibraryDer &) = delete;
    LibraryDer &operator=(const LibraryDer &) = delete;
    unsigned char **out() { return &p; }
    void setLength(int len) { n = len; }
    const unsigned char *data() const { return p; }
    int size() const { return p ? n : 0; }

private:
    bool secret;
    unsigned char *p = nullptr;
    int n = 0;
};

#endif
