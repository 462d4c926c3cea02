#ifndef ROZI_OTHERUSER_H
#define ROZI_OTHERUSER_H

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// What another local user can do to the operator's files: work run in a
// forked child that has become that user. Switching users needs root; the
// tests that need it skip without it (QSKIP with skipReason).
namespace OtherUser {

// nobody, and a third account that owns nothing here.
const uid_t NOBODY = 65534;
const uid_t THIRD = 65533;
// A group that only shared folders and their members have: no account's own.
const gid_t TEAM = 4242;
const gid_t NO_GROUP = gid_t(-1);

inline const char *skipReason()
{
    return "a second local user is needed: run the tests as root";
}

inline bool available()
{
    return ::geteuid() == 0;
}

// Runs work in a child as uid (its group the same number, and only the
// other groups given); true when the switch worked and work returned true.
inline bool runInGroups(const std::function<bool()> &work, uid_t uid, const std::vector<gid_t> &groups)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const bool ok = ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(uid, uid, uid) == 0
                        && ::setresuid(uid, uid, uid) == 0 && work();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs work in a child as uid (its group the same number, and no other
// group than member when that is given).
inline bool run(const std::function<bool()> &work, uid_t uid = NOBODY, gid_t member = NO_GROUP)
{
    return runInGroups(work, uid, member == NO_GROUP ? std::vector<gid_t>{} : std::vector<gid_t>{member});
}

// A symbolic link at link pointing to target, owned by uid (the test's own
// user when uid is the effective one).
inline bool symlinkAs(uid_t uid, const QString &target, const QString &link)
{
    const QByteArray t = QFile::encodeName(target), l = QFile::encodeName(link);
    if (uid == ::geteuid())
        return ::symlink(t.constData(), l.constData()) == 0;
    return run([&] { return ::symlink(t.constData(), l.constData()) == 0; }, uid);
}

// A new file at path holding data, with mode, owned by uid (made as a
// member of the group member when that is given).
inline bool fileAs(uid_t uid, const QString &path, const QByteArray &data, mode_t mode,
                   gid_t member = NO_GROUP)
{
    const QByteArray p = QFile::encodeName(path);
    auto make = [&] {
        const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size()
                        && ::fchmod(fd, mode) == 0;
        return ::close(fd) == 0 && ok;
    };
    return uid == ::geteuid() ? make() : run(make, uid, member);
}

// A new folder at path with mode, owned by uid.
inline bool folderAs(uid_t uid, const QString &path, mode_t mode)
{
    const QByteArray p = QFile::encodeName(path);
    auto make = [&] { return ::mkdir(p.constData(), 0700) == 0 && ::chmod(p.constData(), mode) == 0; };
    return uid == ::geteuid() ? make() : run(make, uid);
}

// What work says when run as uid, in groups (its text through a pipe); "not
// run" when the child could not switch or write.
inline QString textAs(const std::function<QString()> &work, uid_t uid = NOBODY,
                      const std::vector<gid_t> &groups = {})
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "not run";
    const bool ran = runInGroups([&] {
        const QByteArray text = work().toUtf8();
        return ::write(fds[1], text.constData(), size_t(text.size())) == text.size();
    }, uid, groups);
    ::close(fds[1]);
    QByteArray text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, int(n));
    ::close(fds[0]);
    return ran ? QString::fromUtf8(text) : QString("not run");
}

// Moves from over to as uid: another user's rename in a folder everyone
// may write into.
inline bool renameAs(uid_t uid, const QString &from, const QString &to)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    if (uid == ::geteuid())
        return ::rename(f.constData(), t.constData()) == 0;
    return run([&] { return ::rename(f.constData(), t.constData()) == 0; }, uid);
}

// A folder everyone may write into, sticky (like /tmp) or open (like a
// team share without the sticky bit).
inline bool sharedFolder(const QString &path, bool sticky)
{
    const QByteArray p = QFile::encodeName(path);
    return ::mkdir(p.constData(), 0700) == 0 && ::chmod(p.constData(), sticky ? 01777 : 0777) == 0;
}

// A folder of the operator's that the group TEAM may write into, with mode
// (02775, 02770, 03775: a team share, its files given the team's group).
inline bool groupFolder(const QString &path, mode_t mode)
{
    const QByteArray p = QFile::encodeName(path);
    return ::mkdir(p.constData(), 0700) == 0 && ::chown(p.constData(), ::geteuid(), TEAM) == 0
           && ::chmod(p.constData(), mode) == 0;
}

} // namespace OtherUser

#endif
