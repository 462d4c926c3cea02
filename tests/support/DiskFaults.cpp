/*
 * Parses the fault list into (kind, call number) rules and installs an I/O hook that counts each
 * kind's calls and answers EIO when a rule matches. The destructor removes the hook, which
 * captures this.
 */
#include "DiskFaults.h"

#include <QRegularExpression>

#include <cerrno>

#include "db_file.h"

DiskFaults::DiskFaults(const QString &faults)
{
    static const QRegularExpression token("([RWST])(\\d+|\\*)");
    for (auto it = token.globalMatch(faults); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int kind = int(QByteArray("RWST").indexOf(m.captured(1).toLatin1()));
        // "*" becomes 0, which matches every call; "W3" gives {1, 3}, failing the third write
        // only.
        rules.append({ kind, m.captured(2) == "*" ? 0 : m.captured(2).toInt() });
    }
    static_assert(db_file::IO_READ == 0 && db_file::IO_WRITE == 1 && db_file::IO_SYNC == 2
                      && db_file::IO_TRUNCATE == 3,
                  "the fault list's letters follow the hook's kinds");
    db_file::setIoHook([this](db_file::ioOp op, qint64, qint64) {
        // Counting before matching makes a kind's first call number 1.
        const int n = ++calls[op];
        for (const auto &[kind, nth] : std::as_const(rules))
            if (kind == op && (nth == 0 || nth == n)) {
                ++failed;
                return EIO;
            }
        return 0;
    });
}

DiskFaults::~DiskFaults()
{
    db_file::setIoHook(nullptr);
}
