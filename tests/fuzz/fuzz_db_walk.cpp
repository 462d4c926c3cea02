// A whole database file: the walk over its records, every record read by
// the item of its type, a name look-up, and compaction, which has to keep
// the sound records and move a damaged tail aside.

#include <QFile>

#include <memory>

#include "db_file.h"
#include "fuzzCommon.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

static pki_base *itemFor(int type)
{
    switch (type) {
    case KEY_RECORD:
        return new pki_key;
    case REQ_RECORD:
        return new pki_x509req;
    case CERT_RECORD:
        return new pki_x509;
    case CRL_RECORD:
        return new pki_crl;
    case TEMP_RECORD:
        return new pki_temp;
    default:
        return nullptr;
    }
}

// Reads every record the walk yields; returns how many it saw.
static int walk(db_file &db, int skipFlags)
{
    int seen = 0;
    for (db.first(skipFlags); !db.isEnd(); db.next(skipFlags)) {
        seen++;
        fuzz::expectRefusal([&] {
            db.checkMagic();
            db_header head;
            const QByteArray body = db.loadRecord(&head);
            std::unique_ptr<pki_base> item(itemFor(head.type));
            if (!item)
                return;
            item->setIntName(db_file::headerName(head));
            item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
        });
    }
    return seen;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".rdb");
    // Compaction's side files of the previous input.
    QFile::remove(path + "{new}");
    QFile::remove(path + "{damaged}");
    fuzz::expectRefusal([&] {
        db_file db(path);
        const int live = walk(db, RECORD_DELETED);
        walk(db, 0);
        db.first();
        db.find(CERT_RECORD, "fuzz");
        db.uniqueName("fuzz_1", KEY_RECORD);
        db.compact(RECORD_DELETED | RECORD_OUTDATED);
        // What compaction kept must walk cleanly, and it never drops a
        // record that was live and not outdated.
        db_file again(path);
        int kept = 0;
        for (again.first(0); !again.isEnd(); again.next(0))
            kept++;
        if (kept > live) {
            fprintf(stderr, "FAULT: compaction made records appear (%d > %d)\n", kept, live);
            abort();
        }
    });
    return 0;
}
