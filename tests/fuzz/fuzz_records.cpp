// Record bodies of every item kind. The first byte picks the reader: its
// low bits the kind (key, request, certificate, CRL, template), its top bit
// the old dump form (fromOldData) instead of the record form (fromData).
// The rest is the body, handed over in a buffer of exactly its size.

#include <memory>

#include "db_file.h"
#include "fuzzCommon.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

namespace {

enum { KIND_COUNT = 5, OLD_FORM = 0x80 };

// A key's private part is decrypted where it is used: hostile ciphertext
// and key bodies must come out as errorEx too.
template <typename Item>
void usePrivate(Item &)
{
}

template <>
void usePrivate(pki_key &key)
{
    if (key.isPrivKey())
        key.decryptKey();
}

template <typename Item>
void readBody(bool old, const unsigned char *body, int size)
{
    Item item;
    fuzz::expectRefusal([&] {
        if (old) {
            item.fromOldData(body, size);
        } else {
            db_header head{};
            head.len = uint32_t(size) + DB_HEADER_SIZE;
            item.fromData(body, &head);
        }
        for (int col = 0; col < item.getColumnCount(); col++)
            item.columnData(col);
        fuzz::roundTrip(item);
        usePrivate(item);
    });
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    fuzz::step();
    const bool old = data[0] & OLD_FORM;
    const int kind = (data[0] & ~OLD_FORM) % KIND_COUNT;
    const unsigned char *body = data + 1;
    const int n = int(size - 1);
    switch (kind) {
    case 0:
        readBody<pki_key>(old, body, n);
        break;
    case 1:
        readBody<pki_x509req>(old, body, n);
        break;
    case 2:
        readBody<pki_x509>(old, body, n);
        break;
    case 3:
        readBody<pki_crl>(old, body, n);
        break;
    default:
        readBody<pki_temp>(old, body, n);
        break;
    }
    return 0;
}
