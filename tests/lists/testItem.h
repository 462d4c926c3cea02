/*
 * A minimal pki_base record for the list tests. toData writes payload then serial as two strings
 * into the record body, and fromData reads them back in that same order. compare matches on
 * payload alone, and columnData serves the five columns. Setting noBody makes the item store an
 * empty body, and setting failToData makes toData throw.
 */
#ifndef ROZI_TEST_TESTITEM_H
#define ROZI_TEST_TESTITEM_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVariant>

#include "db_file.h"
#include "db_reader.h"
#include "errorEx.h"
#include "pki_base.h"

inline const int ITEM_TYPE = CERT_RECORD;
inline const int ITEM_VERSION = 1;

// A small item for the list tests: a payload text and a serial text in its
// body, five columns (name, payload, serial and two constant ones).
class testItem : public pki_base
{
public:
    explicit testItem(const QString &name = QString(), const QString &payload = QString(),
                      const QString &serial = QString())
        : pki_base(name), payload(payload), serial(serial)
    {
        className = "testItem";
        pkiType = ITEM_TYPE;
        dataVersion = ITEM_VERSION;
        // This must match columnData: cases 0 to 2 plus the default case, which gives "c3" and
        // "c4".
        colCount = 5;
    }

    QByteArray toData() override
    {
        if (failToData)
            throw errorEx("toData failed", getClassName());
        if (noBody)
            return QByteArray();
        QByteArray body;
        db_file::putString(body, payload);
        db_file::putString(body, serial);
        return body;
    }
    void fromData(const unsigned char *p, const db_header *head) override
    {
        // The body length is the header's record length less the header size.
        db_reader r(p, int(head->len) - DB_HEADER_SIZE);
        payload = db_file::getString(r);
        serial = db_file::getString(r);
    }
    bool compare(const pki_base *other) const override
    {
        auto *o = dynamic_cast<const testItem *>(other);
        // Name and serial are ignored, so two items with equal payloads compare equal. An item of
        // another class never matches.
        return o && o->payload == payload;
    }
    QVariant columnData(int col) const override
    {
        switch (col) {
        case 0:
            return getIntName();
        case 1:
            return payload;
        case 2:
            return serial;
        default:
            return QString("c%1").arg(col);
        }
    }
    void writeToDir(const QString &dir) override
    {
        // The file name comes from getFileSafeName with ".txt" appended. Failing to open the file
        // or to write it throws.
        QFile f(dir + "/" + getFileSafeName() + ".txt");
        if (!f.open(QIODevice::WriteOnly) || f.write(payload.toUtf8()) < 0)
            throw errorEx("cannot write " + f.fileName());
    }

    QString payload;
    QString serial;
    bool noBody = false;
    bool failToData = false;
};

#endif
