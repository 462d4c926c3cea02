#ifndef ROZI_DB_FILE_H
#define ROZI_DB_FILE_H

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

class db_reader;

#define DB_MAGIC 0xCADB1969u
enum { DB_HEADER_SIZE = 96, DB_NAME_SIZE = 80 };

enum record_type {
    KEY_RECORD = 1,
    REQ_RECORD = 2,
    CERT_RECORD = 3,
    CRL_RECORD = 4,
    TEMP_RECORD = 5,
    SETTING_RECORD = 6,
};

enum record_flag {
    RECORD_DELETED = 1,
    RECORD_OUTDATED = 2,
};

// The 96-byte record header. On disk every integer is big-endian; headers
// handed to callers are in host byte order.
struct db_header {
    uint32_t magic;
    uint32_t len;
    uint16_t headver;
    uint16_t type;
    uint16_t version;
    uint16_t flags;
    char name[DB_NAME_SIZE];
};
static_assert(sizeof(db_header) == DB_HEADER_SIZE, "record header must be 96 bytes");

// A handle on the database file, opened for one operation and closed by its
// destructor. Nothing here locks: the shell holds a db_lock for as long as a
// database is open, so a second process cannot open it.
//
// A damaged record (a header cut short, a length below 96 or past the end of
// the file) ends every walk; the records before it stay readable, nothing is
// appended behind it, and compaction keeps the good records and moves the
// unreadable rest aside instead of dropping it.
class db_file
{
public:
    explicit db_file(const QString &fileName);
    ~db_file();
    db_file(const db_file &) = delete;
    db_file &operator=(const db_file &) = delete;

    void first(int skipFlags = RECORD_DELETED);
    int next(int skipFlags = RECORD_DELETED);
    bool isEnd() const { return offset < 0; }
    bool checkMagic();
    int find(int type, const QString &name);
    int getHeader(db_header *head) const;
    QByteArray loadRecord(db_header *head = nullptr);
    int addRecord(const QByteArray &data, int version, int type, const QString &name);
    int setRecord(const QByteArray &data, int version, int type, const QString &name);
    int eraseRecord();
    int renameRecord(int type, const QString &oldName, const QString &newName);
    int compact(int dropFlags);
    QString uniqueName(const QString &name, int type);
    [[noreturn]] void fileError(const QString &operation);

    QString getFileName() const { return fileName; }
    qint64 currentOffset() const { return offset; }

    // Body primitives shared by every item body. Writers append to the body
    // under construction, so a body is always exactly as large as what was
    // put into it; readers go through a bounded db_reader.
    static int putInt(QByteArray &body, uint32_t value);
    static uint32_t getInt(db_reader &body);
    static int putBool(QByteArray &body, bool value);
    static bool getBool(db_reader &body);
    static int putString(QByteArray &body, const QString &text);
    static QString getString(db_reader &body);

    // The header name field for a text: UTF-8 cut to 79 bytes at a
    // character boundary, zero-filled to 80 bytes.
    static void putName(char *field, const QString &name);
    // The stored name as text. Files written elsewhere may hold a name cut
    // inside a character; that broken last character is not part of it.
    static QString headerName(const db_header &head);

private:
    // What lies at a file offset where a record should start.
    enum headerState { HEADER_OK, HEADER_END, HEADER_BROKEN, HEADER_FOREIGN, HEADER_UNREADABLE };

    qint64 readFile(qint64 pos, void *buf, qint64 n);
    bool writeFile(qint64 pos, const void *buf, qint64 n);
    headerState inspectHeaderAt(qint64 pos, db_header *head);
    headerState walkHeaderAt(qint64 pos, db_header *head);
    qint64 appendPosition();
    void writeHeaderAt(qint64 pos, const db_header &head);
    [[noreturn]] void throwDamaged(qint64 pos) const;
    bool copyRecords(int dropFlags, int newFd, qint64 *damagedFrom);
    bool keepDamaged(qint64 from);
    void reopen();

    QFile file;
    QString fileName;
    QString errorText;
    int savedErrno = 0;
    db_header current; // host byte order
    qint64 offset = -1;
    // Where the chain of sound records ends, once a walk of this object has
    // reached the end cleanly; -1 while unknown.
    qint64 chainEnd = -1;
    // Walks read the file in large pieces, not one header at a time; every
    // write of this object drops what was read.
    QByteArray readAhead;
    qint64 readAheadAt = -1;
    qint64 sizeAtReadAhead = 0;
};

#endif
