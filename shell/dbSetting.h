#ifndef ROZI_DBSETTING_H
#define ROZI_DBSETTING_H

#include <QString>

class db_file;

// One setting kept in the database file: a record of type SETTING_RECORD
// whose name is the key and whose body is the value's text in the local
// 8-bit encoding followed by one zero byte.
class dbSetting
{
public:
    enum { VERSION = 1 };

    // The value of the first live record with that key; a null string
    // when there is none. Reading stops at the body's first zero byte.
    static QString read(db_file &db, const QString &key);
    // Keeps one live record per key (db_file::setRecord).
    static void write(db_file &db, const QString &key, const QString &value);
    // Flags the key's live record deleted; false when there was none.
    static bool erase(db_file &db, const QString &key);

    static QByteArray body(const QString &value);
};

#endif
