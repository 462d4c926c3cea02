#ifndef ROZI_RECORDBYTES_H
#define ROZI_RECORDBYTES_H

#include "db_file.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <cstdint>

// The record file's bytes as they lie on disk: the header's byte order, the
// names as stored, and the check a confirmation ends in.
namespace recordBytes {

void put16(unsigned char *p, uint16_t v);
void put32(unsigned char *p, uint32_t v);
uint16_t get16(const unsigned char *p);
uint32_t get32(const unsigned char *p);
void put64(unsigned char *p, uint64_t v);
uint64_t get64(const unsigned char *p);
void encodeHeader(const db_header &head, unsigned char *raw);
void decodeHeader(const unsigned char *raw, db_header *head);
bool allZero(const char *bytes, qint64 n);

// The stored name bytes, without a character cut short at the end.
QByteArray storedName(const db_header &head);
// The name bytes a header gets for a text.
QByteArray storedForm(const QString &name);

// A confirmation of version CHECKED_CONFIRMATION ends in a check of 8
// bytes: the first bytes of the SHA-256 of its body before the check,
// followed by its own offset in the file (8 bytes, big-endian). feed hands
// the body's bytes to add in pieces, in order, and says whether it could;
// false also when the digest cannot be made.
enum { CHECKED_CONFIRMATION = 2, CHECK_SIZE = 8 };
using AddBytes = std::function<void(const char *bytes, qint64 n)>;
bool confirmationCheck(qint64 pos, const std::function<bool(const AddBytes &add)> &feed,
                       unsigned char check[CHECK_SIZE]);

} // namespace recordBytes

#endif
