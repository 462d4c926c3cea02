// A buffer for a secret (a password, a derived key, a decrypted key) that
// is wiped before it is released.
#ifndef ROZI_SECRETBYTES_H
#define ROZI_SECRETBYTES_H

#include <cstddef>
#include <vector>

#include <openssl/crypto.h>

// Bytes that held a secret are wiped before they are released.
class SecretBytes
{
public:
    explicit SecretBytes(size_t n) : bytes(n, 0) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    unsigned char *data() { return bytes.data(); }
    char *chars() { return reinterpret_cast<char *>(bytes.data()); }
    int size() const { return int(bytes.size()); }

private:
    std::vector<unsigned char> bytes;
};

#endif
