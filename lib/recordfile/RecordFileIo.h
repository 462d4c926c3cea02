#ifndef ROZI_RECORDFILEIO_H
#define ROZI_RECORDFILEIO_H

#include "db_file.h"
#include "folderOps.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <cstdint>

// What the parts of the record file share below db_file itself: the header's
// byte order, reading and writing at an offset, names as stored, new files
// beside the database, and the test hook that sees every file operation.
namespace recordFileIo {

const qint64 COPY_CHUNK = 1 << 20;
const qint64 READ_AHEAD = 1 << 16;

void put16(unsigned char *p, uint16_t v);
void put32(unsigned char *p, uint32_t v);
uint16_t get16(const unsigned char *p);
uint32_t get32(const unsigned char *p);
void encodeHeader(const db_header &head, unsigned char *raw);
void decodeHeader(const unsigned char *raw, db_header *head);

// Reads up to n bytes at pos; fewer only at the end of the file. -1 on an
// error, with errno set.
qint64 readAt(int fd, void *buf, qint64 n, qint64 pos);
// Writes all n bytes at pos, or fails with errno set; written (when given)
// receives how many bytes reached the file, also on a failure.
bool writeAt(int fd, const void *buf, qint64 n, qint64 pos, qint64 *written = nullptr);
void put64(unsigned char *p, uint64_t v);
uint64_t get64(const unsigned char *p);
// Reads the file from pos to its end in pieces, stepping over holes (see
// the definition). 1 at the end, 0 when take stopped, -1 on a read error.
int readData(int fd, qint64 pos, const std::function<bool(qint64, const char *, qint64)> &take);
bool allZero(const char *bytes, qint64 n);

// The stored name bytes, without a character cut short at the end.
QByteArray storedName(const db_header &head);
// The name bytes a header gets for a text.
QByteArray storedForm(const QString &name);

// New files beside the database, and their removal (folderOps).
using folderOps::createBeside;
using folderOps::removeMade;

// A confirmation of version CHECKED_CONFIRMATION ends in a check of 8
// bytes: the first bytes of the SHA-256 of its body before the check,
// followed by its own offset in the file (8 bytes, big-endian). feed hands
// the body's bytes to add in pieces, in order, and says whether it could;
// false also when the digest cannot be made.
enum { CHECKED_CONFIRMATION = 2, CHECK_SIZE = 8 };
using AddBytes = std::function<void(const char *bytes, qint64 n)>;
bool confirmationCheck(qint64 pos, const std::function<bool(const AddBytes &add)> &feed,
                       unsigned char check[CHECK_SIZE]);

// 0, or the errno the test hook wants this call to fail with.
int hookSays(db_file::ioOp op, qint64 pos, qint64 len);
// fsync of a file made beside the database, seen by the test hook.
bool syncedBeside(int fd);

} // namespace recordFileIo

#endif
