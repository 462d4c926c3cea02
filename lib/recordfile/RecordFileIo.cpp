// The byte order of record headers, reads and writes at an offset, stored
// names, and the test hook.
#include "RecordFileIo.h"

#include "utf8Cut.h"

#include <openssl/evp.h>

#include <memory>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace recordFileIo {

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

// Reads up to n bytes at pos; fewer only at the end of the file. -1 on an
// error, with errno set.
qint64 readAt(int fd, void *buf, qint64 n, qint64 pos)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, static_cast<char *>(buf) + done, size_t(n - done), off_t(pos + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += r;
    }
    return done;
}

// Writes all n bytes at pos, or fails with errno set.
bool writeAt(int fd, const void *buf, qint64 n, qint64 pos, qint64 *written)
{
    qint64 dummy = 0;
    qint64 &done = written ? *written : dummy;
    done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, static_cast<const char *>(buf) + done, size_t(n - done), off_t(pos + done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += w;
    }
    return true;
}

// Reads the file from pos to its end in pieces of at most COPY_CHUNK bytes,
// handing each with its offset to take until take returns false. Holes are
// stepped over unread, so a hole costs nothing however large it is (where
// the file system cannot tell them, they are read as zero bytes). 1 at the
// end, 0 when take stopped, -1 on a read error with errno set.
int readData(int fd, qint64 pos, const std::function<bool(qint64, const char *, qint64)> &take)
{
    QByteArray buffer(COPY_CHUNK, Qt::Uninitialized);
    for (;;) {
        qint64 dataEnd = -1; // unknown: up to the end of the file
        const off_t data = ::lseek(fd, off_t(pos), SEEK_DATA);
        if (data >= 0) {
            pos = data;
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole > data)
                dataEnd = hole;
        } else if (errno == ENXIO) {
            return 1; // nothing but a hole left
        } else if (errno != EINVAL) {
            return -1;
        }
        while (dataEnd < 0 || pos < dataEnd) {
            const qint64 n = dataEnd < 0 ? COPY_CHUNK : qMin(COPY_CHUNK, dataEnd - pos);
            const qint64 got = readAt(fd, buffer.data(), n, pos);
            if (got < 0)
                return -1;
            if (got == 0)
                return 1;
            if (!take(pos, buffer.constData(), got))
                return 0;
            pos += got;
        }
    }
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
    qsizetype len = qsizetype(strnlen(head.name, DB_NAME_SIZE));
    qsizetype start = len;
    int continuation = 0;
    while (start > 0 && continuation < 3 && (name[start - 1] & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start > 0) {
        const unsigned char lead = name[start - 1];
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
    bool digested = true;
    const AddBytes add = [&](const char *bytes, qint64 n) {
        digested = digested && EVP_DigestUpdate(ctx.get(), bytes, size_t(n)) == 1;
    };
    if (!feed(add))
        return false;
    unsigned char at[8];
    put64(at, uint64_t(pos));
    add(reinterpret_cast<const char *>(at), 8);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!digested || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size < CHECK_SIZE)
        return false;
    std::memcpy(check, digest, CHECK_SIZE);
    return true;
}

namespace {

db_file::ioHook &hookSlot()
{
    static db_file::ioHook hook;
    return hook;
}

} // namespace

int hookSays(db_file::ioOp op, qint64 pos, qint64 len)
{
    const db_file::ioHook &hook = hookSlot();
    return hook ? hook(op, pos, len) : 0;
}

bool syncedBeside(int fd)
{
    if (const int err = hookSays(db_file::IO_SYNC, -1, 0)) {
        errno = err;
        return false;
    }
    return ::fsync(fd) == 0;
}

} // namespace recordFileIo

void db_file::setIoHook(ioHook hook)
{
    recordFileIo::hookSlot() = std::move(hook);
}
