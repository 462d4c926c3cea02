#ifndef ROZI_WIPEONEXIT_H
#define ROZI_WIPEONEXIT_H

#include <QByteArray>

#include <openssl/crypto.h>

// Wipes bytes that may hold a secret (a private key in the clear, a
// password) when the scope ends, on every way out of it, an exception
// included.
class WipeOnExit
{
public:
    explicit WipeOnExit(QByteArray &bytes) : bytes(bytes) {}
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    QByteArray &bytes;
};

#endif
