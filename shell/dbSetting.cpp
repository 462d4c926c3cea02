/*
 * Keeps settings as SETTING_RECORD records named by their key. read and erase rewind with first()
 * before find(), so every lookup starts at the beginning of the file; write stores what body()
 * builds, and read reverses it.
 */
#include "dbSetting.h"

#include <cstring>

#include "db_file.h"

QString dbSetting::read(db_file &db, const QString &key)
{
    db.first();
    if (db.find(SETTING_RECORD, key) != 0)
        return QString();
    const QByteArray data = db.loadRecord();
    const char *zero = static_cast<const char *>(memchr(data.constData(), 0, size_t(data.size())));
    // With no zero byte in the body, the whole body is the value.
    const qsizetype len = zero ? zero - data.constData() : data.size();
    // An empty value is still a value: "" and not null.
    QString value = QString::fromLocal8Bit(data.constData(), len);
    if (value.isNull())
        value = QString("");
    return value;
}

QByteArray dbSetting::body(const QString &value)
{
    QByteArray data = value.toLocal8Bit();
    data.append('\0');
    return data;
}

void dbSetting::write(db_file &db, const QString &key, const QString &value)
{
    db.setRecord(body(value), VERSION, SETTING_RECORD, key);
}

bool dbSetting::erase(db_file &db, const QString &key)
{
    db.first();
    if (db.find(SETTING_RECORD, key) != 0)
        return false;
    db.eraseRecord();
    return true;
}
