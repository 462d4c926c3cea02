#include "InputFile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QString::fromUtf8("命名管道（FIFO）");
    if (S_ISCHR(mode))
        return QString::fromUtf8("字符设备");
    if (S_ISBLK(mode))
        return QString::fromUtf8("块设备");
    if (S_ISDIR(mode))
        return QString::fromUtf8("文件夹");
    if (S_ISSOCK(mode))
        return QString::fromUtf8("套接字");
    return QString::fromUtf8("特殊文件");
}

QString refusalFor(mode_t mode)
{
    return QString::fromUtf8("它是一个%1，不是普通文件，没有从中读取任何内容。").arg(kindOf(mode));
}

// Wipes what was read before it is dropped: it may be a key in the clear.
void drop(QByteArray *data)
{
    OPENSSL_cleanse(data->data(), size_t(data->size()));
    data->clear();
}

}

InputFile::InputFile(const QString &name)
{
    const QByteArray path = QFile::encodeName(name);
    // Without O_NONBLOCK, opening a FIFO waits for a writer, and some
    // devices wait as well; O_NOCTTY keeps a terminal named here from
    // becoming the program's.
    UniqueFd opened(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!opened.valid()) {
        openErrno = errno;
        // A socket cannot be opened at all: what it is says more than the
        // system's word for the failure.
        if (::stat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
            openErrno = 0;
            notRegular = refusalFor(st.st_mode);
        }
        return;
    }
    if (::fstat(opened.get(), &st) != 0) {
        openErrno = errno;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        notRegular = refusalFor(st.st_mode);
        return;
    }
    // A regular file never blocks; reads are plain blocking ones again.
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        openErrno = errno;
        return;
    }
    bytes = qint64(st.st_size);
    fd = std::move(opened);
}

qint64 InputFile::read(char *buf, qint64 n)
{
    if (!fd.valid())
        return -1;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, size_t(n));
        if (got >= 0 || errno != EINTR)
            return qint64(got);
    }
}

QByteArray InputFile::read(qint64 max)
{
    QByteArray data;
    char chunk[65536];
    while (data.size() < max) {
        const qint64 n = read(chunk, qMin(qint64(sizeof chunk), max - data.size()));
        if (n <= 0)
            break;
        data.append(chunk, qsizetype(n));
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return data;
}

bool InputFile::readAll(QByteArray *data, qint64 limit)
{
    data->clear();
    overLimit = false;
    if (!fd.valid())
        return false;
    // The size alone refuses a huge file before anything is allocated;
    // the read is bounded too, for a file that grows meanwhile.
    if (bytes > limit) {
        overLimit = true;
        return false;
    }
    data->reserve(qsizetype(bytes));
    char chunk[65536];
    bool ok = true;
    for (;;) {
        const qint64 n = read(chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0 || data->size() + n > limit) {
            overLimit = n > 0;
            ok = false;
            drop(data);
            break;
        }
        data->append(chunk, qsizetype(n));
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return ok;
}

QString InputFile::tooLargeText(const QString &name)
{
    return QString::fromUtf8("文件太大，不是可导入的项目（超过%1 MiB）：'%2'").arg(MAX_BYTES >> 20).arg(name);
}
