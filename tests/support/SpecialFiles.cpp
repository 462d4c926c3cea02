/*
 * Creates the non-regular things an import may be pointed at, gives their table rows and the word
 * the program uses for each, and runs risky work in a forked child. make() is driven by the same
 * kind strings that kinds() lists and addRows() turns into rows. The memory helpers parse
 * /proc/self/status and return -1 where it cannot be read. resetPeak() must run before the work
 * whose peak peakBytes() then reports.
 */
#include "SpecialFiles.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, inChild sets no address-space cap.
#define ROZI_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROZI_UNDER_ASAN 1
#endif
#endif

namespace SpecialFiles {

QStringList kinds()
{
    return { "fifo", "link to fifo", "zero", "null", "folder", "socket" };
}

void addRows()
{
    QTest::addColumn<QString>("special");
    // Each kind string also serves as its row's name.
    for (const QString &special : kinds())
        QTest::newRow(qPrintable(special)) << special;
}

static bool makeSocket(const QByteArray &name)
{
    sockaddr_un addr{};
    // The check uses >= so the name leaves room for a terminating NUL in sun_path.
    if (size_t(name.size()) >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    // The socket file stays when the socket is closed: nobody listens.
    const bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

QString make(const QString &kind, const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    bool ok = false;
    if (kind == "fifo") {
        ok = ::mkfifo(p.constData(), 0600) == 0;
    } else if (kind == "link to fifo") {
        // The FIFO lies at path + ".fifo", and path is the link to it.
        const QByteArray target = p + ".fifo";
        ok = ::mkfifo(target.constData(), 0600) == 0 && ::symlink(target.constData(), p.constData()) == 0;
    } else if (kind == "zero") {
        ok = ::symlink("/dev/zero", p.constData()) == 0;
    } else if (kind == "null") {
        // Nothing is made for "null": the device itself is imported.
        return "/dev/null";
    } else if (kind == "folder") {
        ok = QDir().mkdir(path);
    } else if (kind == "socket") {
        ok = makeSocket(p);
    }
    // An unknown kind leaves ok false and so yields an empty name.
    return ok ? path : QString();
}

QString word(const QString &kind)
{
    // The contains test also covers "link to fifo". An unknown kind gets an empty word.
    if (kind.contains("fifo"))
        return QString::fromUtf8("命名管道（FIFO）");
    if (kind == "zero" || kind == "null")
        return QString::fromUtf8("字符设备");
    if (kind == "folder")
        return QString::fromUtf8("文件夹");
    if (kind == "socket")
        return QString::fromUtf8("套接字");
    return QString();
}

// A "Vm...:" line of /proc/self/status, in bytes.
static qint64 statusBytes(const char *field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(strlen(field))).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

int inChild(const std::function<int()> &work, qint64 extraBytes, int seconds)
{
    // The size is measured before the fork, so the cap is this process's size plus extraBytes.
    const qint64 now = statusBytes("VmSize:");
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
#ifndef ROZI_UNDER_ASAN
        const rlimit cap{ rlim_t(now + extraBytes), rlim_t(now + extraBytes) };
        // The child exits with 200 when the size is unknown or the cap cannot be set.
        if (now < 0 || ::setrlimit(RLIMIT_AS, &cap) != 0)
            ::_exit(200);
#else
        (void)now;
        (void)extraBytes;
#endif
        ::alarm(unsigned(seconds));
        ::_exit(work());
    }
    int status = 0;
    // The wait is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return 1000 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void resetPeak()
{
    QFile clear("/proc/self/clear_refs");
    // This write is what resets the peak that VmHWM reports.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

qint64 peakBytes()
{
    return statusBytes("VmHWM:");
}

}
