#ifndef ROZI_PKI_BASE_H
#define ROZI_PKI_BASE_H

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <optional>

#include "InputFile.h"
#include "SafeFile.h"
#include "errorEx.h"

struct db_header;
class db_reader;

// Base of every item (keys, requests, certificates, CRLs, templates) and of
// the two transient containers. Carries the internal name, the item's place
// in its list's tree, and the error operations that turn library and file
// failures into errorEx.
class pki_base : public QObject
{
    Q_OBJECT

public:
    explicit pki_base(const QString &name = QString(), pki_base *parent = nullptr);
    ~pki_base() override;

    // Serialisation and display, overridden by every item kind.
    virtual void writeToDir(const QString &dir);
    // p points at the body, whose length is head->len - 96.
    virtual void fromData(const unsigned char *p, const db_header *head);
    virtual void fromOldData(const unsigned char *p, int size);
    // The record body; empty in the base.
    virtual QByteArray toData();
    virtual bool compare(const pki_base *other) const;
    virtual pki_base *getParent() const;
    virtual QVariant columnData(int col) const;
    // What a list's sort proxy orders column col by: a value that orders
    // the items as the column's text does, cheaper to get and to compare
    // (sorting asks for it again and again). The base gives the text.
    virtual QVariant sortData(int col) const;
    // Whether this item sorts before other in column col, for a proxy that
    // sorts thousands of rows: answered from typed members, without a
    // QVariant. No answer (the base): the proxy compares sortData.
    virtual std::optional<bool> sortsBefore(const pki_base *other, int col) const;
    virtual QVariant getIcon() const;

    QString getIntName() const { return intName; }
    // Every name passes here (or the constructor): it becomes what a record
    // header stores and gives back unchanged.
    void setIntName(const QString &name);
    // name with NUL, other control characters and unpaired surrogates made
    // "_", cut to the 79 bytes of UTF-8 a record header holds.
    static QString storableName(const QString &name);
    int getType() const { return pkiType; }
    int getVersion() const { return dataVersion; }
    int getColumnCount() const { return colCount; }
    QString getClassName() const { return QString::fromLatin1(className); }
    QString getFileSafeName() const;
    static int getCounter() { return counter; }

    // Item tree of a list.
    void setParent(pki_base *item) { parentItem = item; }
    int childCount() const { return int(childItems.size()); }
    pki_base *child(int row) const;
    int row() const;
    void appendChild(pki_base *item);
    void insertChild(int row, pki_base *item);
    void takeChild(pki_base *item);
    // Takes out every child that is in items, in one pass over the
    // children (taking thousands one by one would shift the rest each
    // time); the others keep their order. As with takeChild, the items
    // keep their parent pointer.
    void takeChildren(const QSet<const pki_base *> &items);
    pki_base *takeFirstChild();
    pki_base *walk(pki_base *previous);

    // Error reporting.
    void throwError(const QString &msg) const;
    void checkAlloc(const void *p) const;
    void checkOpensslError(const QString &msg = QString()) const;
    // Throws the library's queued errors under what; when the library
    // queued nothing, what alone.
    [[noreturn]] void failed(const QString &what) const;
    // why: a line saying what stands under the name when it is no file.
    [[noreturn]] void fileOpenError(const QString &file, const QString &why = QString()) const;
    static bool clearOpensslErrors();

    static QString baseName(const QString &path);
    static int readLegacyInt(db_reader &cursor);

    // The largest file the readers of certificates, requests, revocation
    // lists, PKCS#7 and PKCS#12 take in.
    static constexpr qint64 MAX_FILE_BYTES = InputFile::MAX_BYTES;

protected:
    // The whole of a file; one that cannot be opened, or is no regular
    // file, throws fileOpenError, one larger than MAX_FILE_BYTES is refused
    // before it is read.
    QByteArray fileContents(const QString &fname) const;
    // Every file an item writes goes through SafeFile: replaced in one
    // step, so a failed write leaves an existing file untouched; a secret
    // file is 0600 from its creation. agreed: what the operator agreed to
    // write over (SafeFile::agree), for this one write.
    void replaceFile(const QString &fname, const QByteArray &data, bool secret = false,
                     SafeFile::Agreement agreed = SafeFile::Agreement()) const;
    void replaceFile(const QString &fname, const char *data, qint64 len, bool secret,
                     SafeFile::Agreement agreed = SafeFile::Agreement()) const;
    // Adds data behind what fname holds, all or nothing.
    void appendFile(const QString &fname, const QByteArray &data,
                    SafeFile::Agreement agreed = SafeFile::Agreement()) const;
    // One file of a directory dump: dir/stem + suffix, or a free variant of
    // that name; a file already in dir is never replaced.
    void writeDumpFile(const QString &dir, const QString &stem, const QString &suffix,
                       const char *data, qint64 len, bool secret) const;
    void writeDumpFile(const QString &dir, const QString &stem, const QString &suffix,
                       const QByteArray &data, bool secret = false) const;

    int colCount;
    const char *className;
    QString intName;
    int dataVersion;
    int pkiType;
    pki_base *parentItem;
    QList<pki_base *> childItems;

private:
    static int counter;
    // The item's row under parentItem when last known: row() checks it and
    // renumbers all siblings only after the child list changed, so finding
    // a row under a parent with thousands of children stays cheap.
    mutable int rowHint = -1;
};

#endif
