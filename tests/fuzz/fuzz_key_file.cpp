// Key files in every form the key loader tries: DER and PEM private keys
// (plain, encrypted traditional and PKCS#8), PVK, public keys in PEM and DER.

#include <openssl/evp.h>

#include "fuzzCommon.h"
#include "pki_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".key");
    pki_key key;
    fuzz::expectRefusal([&] {
        key.loadFromFile(path);
        // What a list and the key's dialog show of a loaded key.
        for (int col = 0; col < key.getColumnCount(); col++)
            key.columnData(col);
        key.getIntNameWithType();
        key.getLengthText();
        key.getModulus();
        key.getPubExponent();
        key.getSubprime();
        key.getDsaPubKey();
        fuzz::roundTrip(key);
        // A private key read from a file is kept under the empty password.
        if (key.isPrivKey())
            key.decryptKey();
    });
    return 0;
}
