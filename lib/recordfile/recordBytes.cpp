// The record file's bytes as they lie on disk: the header's byte order,
// stored names, and the check of a confirmation.
#include "recordBytes.h"

#include "utf8Cut.h"

#include <openssl/evp.h>

#include <memory>

#include <cstring>

namespace recordBytes {

// Big-endian, high byte first: 0x1234 is stored as 0x12 0x34; the get functions read the same
// order back.
void put16(unsigned char *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint16_t get16(const unsigned char *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t get32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put64(unsigned char *p, uint64_t v)
{
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

uint64_t get64(const unsigned char *p)
{
    return uint64_t(get32(p)) << 32 | get32(p + 4);
}

// The header is 16 bytes of fields in big-endian order (magic and len of 4 bytes each, then four
// 2-byte fields), followed by DB_NAME_SIZE name bytes; decodeHeader reads the same layout.
void encodeHeader(const db_header &head, unsigned char *raw)
{
    put32(raw, head.magic);
    put32(raw + 4, head.len);
    put16(raw + 8, head.headver);
    put16(raw + 10, head.type);
    put16(raw + 12, head.version);
    put16(raw + 14, head.flags);
    std::memcpy(raw + 16, head.name, DB_NAME_SIZE);
}

void decodeHeader(const unsigned char *raw, db_header *head)
{
    head->magic = get32(raw);
    head->len = get32(raw + 4);
    head->headver = get16(raw + 8);
    head->type = get16(raw + 10);
    head->version = get16(raw + 12);
    head->flags = get16(raw + 14);
    std::memcpy(head->name, raw + 16, DB_NAME_SIZE);
}

bool allZero(const char *bytes, qint64 n)
{
    for (qint64 i = 0; i < n; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The stored name bytes, without a character cut short at the end.
QByteArray storedName(const db_header &head)
{
    const auto *name = reinterpret_cast<const unsigned char *>(head.name);
    // The name ends at its first zero byte, or after DB_NAME_SIZE bytes when it has none.
    qsizetype len = qsizetype(strnlen(head.name, DB_NAME_SIZE));
    qsizetype start = len;
    int continuation = 0;
    // Steps back over at most three trailing UTF-8 continuation bytes (10xxxxxx) to find where the
    // last character starts.
    while (start > 0 && continuation < 3 && (name[start - 1] & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start > 0) {
        const unsigned char lead = name[start - 1];
        // A lead byte from 0xF0 needs three continuation bytes, from 0xE0 two, from 0xC0 one; a
        // name ending in E4 B8 has one of two, so len drops to before E4 and the partial character
        // is left out.
        const int wanted = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (continuation < wanted)
            len = start - 1;
    }
    return QByteArray(head.name, len);
}

QByteArray storedForm(const QString &name)
{
    return cutUtf8(name, MAX_NAME_BYTES).toUtf8();
}

bool confirmationCheck(qint64 pos, const std::function<bool(const AddBytes &add)> &feed,
                       unsigned char check[CHECK_SIZE])
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    // digested remembers any failed update, since add cannot report one to feed; it is checked
    // only after the offset has been hashed too.
    bool digested = true;
    const AddBytes add = [&](const char *bytes, qint64 n) {
        digested = digested && EVP_DigestUpdate(ctx.get(), bytes, size_t(n)) == 1;
    };
    if (!feed(add))
        return false;
    // The file offset is hashed after the body as 8 big-endian bytes, so the same body at another
    // offset gives another check.
    unsigned char at[8];
    put64(at, uint64_t(pos));
    add(reinterpret_cast<const char *>(at), 8);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Only the first CHECK_SIZE bytes of the digest are kept.
    if (!digested || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size < CHECK_SIZE)
        return false;
    std::memcpy(check, digest, CHECK_SIZE);
    return true;
}

} // namespace recordBytes
