#include "fuzzCommon.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <unistd.h>

#include "DbPasswordOwner.h"
#include "ScriptedShell.h"
#include "errorEx.h"
#include "opensslInit.h"
#include "pki_key.h"

namespace fuzz {

const char *const PASSWORD = "pass";

namespace {

ScriptedShell *shell = nullptr;
QString scratchDir;

// The library's own prompt (used where a reader passes no callback) goes
// through the default UI method. Every reader must hand over a callback
// of ours, so reaching the terminal is a fault: stop right there.
int refuseTerminal(UI *)
{
    fprintf(stderr, "FAULT: a reader tried to prompt on the terminal\n");
    abort();
}

void removeScratch()
{
    if (!scratchDir.isEmpty())
        QDir(scratchDir).removeRecursively();
}

}

void init()
{
    if (shell)
        return;
    if (!opensslInit()) {
        fprintf(stderr, "the default and legacy providers do not load\n");
        abort();
    }
    static UI_METHOD *trap = UI_create_method("rozi fuzz: no terminal prompts");
    UI_method_set_opener(trap, refuseTerminal);
    UI_set_default_method(trap);

    shell = new ScriptedShell;
    // Keys kept under the database password, and old dumps, decrypt with
    // the same password as every prompt.
    static DbPasswordOwner oldPassword(DbPasswordOwner::oldDumpPassword);
    oldPassword.hold(PASSWORD);
    static DbPasswordOwner password;
    password.hold(PASSWORD);
    // Memory-backed where there is such a place: the database walk flushes
    // its compacted file to disk for every input.
    const QString base = QDir("/dev/shm").exists() ? QString("/dev/shm") : QDir::tempPath();
    scratchDir = base + QString("/rozi-fuzz-%1").arg(getpid());
    QDir().mkpath(scratchDir);
    atexit(removeScratch);
}

void step()
{
    init();
    shell->answers.clear();
    shell->prompts.clear();
    shell->errors.clear();
    // More answers than any reader may ask for; one that asks more often
    // is cancelled after these.
    for (int i = 0; i < 4; i++)
        shell->queuePassword(QString::fromLatin1(PASSWORD));
    ERR_clear_error();
}

QString writeInput(const uint8_t *data, size_t size, const QString &suffix)
{
    const QString path = scratchDir + "/input" + suffix;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || f.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size)) {
        fprintf(stderr, "cannot write %s\n", qPrintable(path));
        abort();
    }
    return path;
}

void expectRefusal(const std::function<void()> &f)
{
    try {
        f();
    } catch (const errorEx &) {
    }
    ERR_clear_error();
}

}

namespace fuzz {

void inspect(const x509name &name)
{
    name.oneLine(XN_FLAG_ONELINE);
    name.oneLine(XN_FLAG_RFC2253);
    for (int i = 0; i < name.entryCount(); i++) {
        name.nidAt(i);
        name.getEntry(i);
        name.getEntryTypeName(i);
        name.entryList(i);
    }
    name.getEntryByNid(NID_commonName);
}

void inspect(const x509extList &exts)
{
    exts.getHtml("<br>");
}

}
