#ifndef ROZI_TESTFILES_H
#define ROZI_TESTFILES_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Fixture helpers: fixtures are made at test time, with libcrypto or the
// openssl command line, inside a temporary directory.
namespace TestFiles {

// Runs the openssl command line with args in dir; returns its exit code and
// puts what it printed (stdout and stderr) into output when given.
int openssl(const QStringList &args, const QString &dir, QByteArray *output = nullptr,
            const QByteArray &input = QByteArray());

// Runs openssl as above and warns with what it printed when it fails.
// Returns what it printed ("ok" when that was nothing), null when it failed.
QByteArray runOpenssl(const QStringList &args, const QString &dir);

QByteArray readAll(const QString &path);
bool writeAll(const QString &path, const QByteArray &data);

// A directory of hand-made fixtures committed beside the tests.
QString dataDir();

// How many live records of a type the database file holds.
int liveRecordCount(const QString &db, int type);

// Every entry of dir by name, hidden ones included: a temporary file left
// behind shows up here.
QStringList entries(const QString &dir);

}

#endif
