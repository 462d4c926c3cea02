#ifndef ROZI_FUZZCOMMON_H
#define ROZI_FUZZCOMMON_H

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>

#include "db_file.h"
#include "errorEx.h"
#include "x509extList.h"
#include "x509name.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Shared set-up of the fuzz harnesses. Every harness calls fuzzInit() once
// (from its first input on), then for each input fuzzStep() before the
// reader runs. A reader may throw errorEx: that is its way of refusing
// hostile bytes. Anything else that escapes (another exception, a crash, a
// sanitizer report, an attempt to prompt on the terminal) is a finding.
namespace fuzz {

// The password every prompt is answered with; the seed generator encrypts
// its files with it, so the decryption paths are reached.
extern const char *const PASSWORD;

void init();
// Refills the scripted password answers and clears the library's error
// queue, so one input never sees state left by another.
void step();
// Writes data to this process's scratch file and returns its path. The
// suffix is part of the name only (readers decide by content).
QString writeInput(const uint8_t *data, size_t size, const QString &suffix = QString());
// Runs f; errorEx is the expected refusal and is swallowed.
void expectRefusal(const std::function<void()> &f);

// Reads every text a view would show of a name or an extension list, so
// hostile contents reach our formatting code too.
void inspect(const x509name &name);
void inspect(const x509extList &exts);

// What an item writes it must read back: a body from toData() that its own
// fromData() refuses is lost data, and stops the run.
template <typename Item>
void roundTrip(Item &item)
{
    QByteArray body;
    try {
        body = item.toData();
    } catch (const errorEx &) {
        return;
    }
    db_header head{};
    head.len = uint32_t(body.size() + DB_HEADER_SIZE);
    Item copy;
    try {
        copy.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
    } catch (const errorEx &e) {
        fprintf(stderr, "FAULT: a written %s body does not read back: %s\n",
                qPrintable(item.getClassName()), qPrintable(e.getString()));
        abort();
    }
}

}

#endif
