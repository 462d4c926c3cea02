/*
 * Turns the program's arguments into actions and carries them out against a Host of callbacks, so
 * parsing touches nothing and execution reaches the window only through the Host. parse carries
 * the current import kind from one argument to the next. execute reads each ImportFile action
 * through the descriptor that loaderFor gives for its letter, and gathers every item in one
 * ImportMulti collector that runs after the last action. Each failure clears Result::ok and names
 * the file or argument on standard error.
 */
#include "CommandLine.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "ImportMulti.h"
#include "ShellBridge.h"
#include "errorEx.h"
#include "load_cert.h"
#include "load_crl.h"
#include "load_key.h"
#include "load_pem.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "load_req.h"
#include "load_temp.h"
#include "pki_base.h"

// Each letter has a case in loaderFor; parse treats any other option letter except s, d and x as
// unknown.
const QString CommandLine::importKinds = "kvrcp7ltP";

QList<CommandLine::Action> CommandLine::parse(const QStringList &args)
{
    QList<Action> actions;
    QChar kind;
    // Starts at 1 to skip the program name. For example, "prog -ca.crt b.crt -d my.db" yields
    // ImportFile c a.crt, then ImportFile c b.crt, then OpenDatabase my.db, because "-d" clears
    // the kind.
    for (int i = 1; i < args.size(); i++) {
        const QString &arg = args[i];
        if (!arg.startsWith('-')) {
            if (kind.isNull())
                actions << Action{ Action::OpenDatabase, QChar(), arg };
            else
                actions << Action{ Action::ImportFile, kind, arg };
            continue;
        }
        // Any option, known or not, ends the current import kind, so a plain argument after an
        // unknown option is a database to open.
        kind = QChar();
        // A lone "-" has no letter and ends as BadOption.
        const QChar opt = arg.size() > 1 ? arg[1] : QChar();
        const QString rest = arg.mid(2);
        if (opt == 'x') {
            actions << Action{ Action::Quit, QChar(), QString() };
            // "-xa.crt" is not "-x a.crt": the rest is reported, not lost.
            if (!rest.isEmpty())
                actions << Action{ Action::BadOption, QChar(), arg };
            continue;
        }
        if (!opt.isNull() && importKinds.contains(opt)) {
            kind = opt;
            if (!rest.isEmpty())
                actions << Action{ Action::ImportFile, kind, rest };
            continue;
        }
        if (opt == 's')
            actions << Action{ Action::SetStyle, QChar(), QString() };
        // "-s" has already added SetStyle; like "-d", it takes glued text as a database name.
        if (opt == 's' || opt == 'd') {
            if (!rest.isEmpty())
                actions << Action{ Action::OpenDatabase, QChar(), rest };
            continue;
        }
        actions << Action{ Action::BadOption, QChar(), arg };
    }
    return actions;
}

// Returns a new descriptor that the caller owns, or null for a letter with no import kind; "k" and
// "v" share the key descriptor.
load_base *CommandLine::loaderFor(QChar kind)
{
    switch (kind.unicode()) {
    case 'k':
    case 'v':
        return new load_key;
    case 'r':
        return new load_req;
    case 'c':
        return new load_cert;
    case 'p':
        return new load_pkcs12;
    case '7':
        return new load_pkcs7;
    case 'l':
        return new load_crl;
    case 't':
        return new load_temp;
    case 'P':
        return new load_pem;
    }
    return nullptr;
}

static void reportUnread(const QString &name, const QString &why)
{
    // An empty reason is printed as "cancelled".
    fprintf(stderr, "Not imported: '%s': %s\n", name.toLocal8Bit().constData(),
            (why.isEmpty() ? QString("cancelled") : why).toLocal8Bit().constData());
}

CommandLine::Result CommandLine::execute(const QList<Action> &actions, Host &host)
{
    Result result;
    // One collector serves the whole run; with chooseDatabase set, it can ask for a database.
    ImportMulti collector(host.mainwin, host.lists);
    if (host.chooseDatabase)
        collector.setDatabaseOpener(host.chooseDatabase);

    for (const Action &a : actions) {
        switch (a.type) {
        case Action::Quit:
            result.quit = true;
            break;
        case Action::SetStyle:
            if (host.applyStyle)
                host.applyStyle(0);
            break;
        case Action::BadOption:
            result.ok = false;
            fprintf(stderr, "Unknown option: '%s'\n", a.argument.toLocal8Bit().constData());
            if (host.showUsage)
                host.showUsage(QString::fromUtf8("无此选项：") + a.argument);
            break;
        case Action::OpenDatabase:
            // A missing openDatabase callback counts as a failed opening.
            if (!host.openDatabase || !host.openDatabase(a.argument)) {
                result.ok = false;
                fprintf(stderr, "Database not opened: '%s'\n", a.argument.toLocal8Bit().constData());
            }
            break;
        case Action::ImportFile: {
            std::unique_ptr<load_base> loader(loaderFor(a.kind));
            pki_base *item = nullptr;
            try {
                // The PEM descriptor would show its failure and hand back
                // nothing; here the failure is kept to be named as well.
                auto *pem = dynamic_cast<load_pem *>(loader.get());
                try {
                    // The PEM descriptor's loadOrThrow lets its failure reach the handlers below;
                    // every other kind is read through loadFile.
                    item = pem ? pem->loadOrThrow(a.argument) : loader->loadFile(a.argument);
                    collector.addItem(item);
                } catch (const errorEx &e) {
                    // Shown as an import from the menu shows it (a
                    // cancelled prompt nowhere), and named below.
                    ShellBridge::error(e);
                    // Rethrown so the outer handler frees the item, clears ok and names the file.
                    throw;
                }
                // A load that returned no item and threw nothing still counts as a failure.
                if (!item)
                    throw errorEx("nothing to import");
            } catch (const errorEx &e) {
                delete item;
                result.ok = false;
                reportUnread(a.argument, e.getString());
            } catch (const std::exception &e) {
                // Nothing a file holds may end the program: the file is
                // named and the next one follows.
                delete item;
                result.ok = false;
                const errorEx err(QString::fromUtf8("无法读取文件'") + a.argument + "'",
                                  QString::fromLocal8Bit(e.what()));
                ShellBridge::error(err);
                reportUnread(a.argument, err.getString());
            }
            break;
        }
        }
    }
    // Runs once after every action, so the items from all files are offered together.
    collector.execute(true);
    // What is still in the collector was not stored: a commit that failed,
    // an item a list refused with an error, a collector closed with items
    // left, no database to take them.
    if (collector.entries() > 0) {
        result.ok = false;
        // Each leftover item is named by its internal name.
        for (pki_base *item : collector.pendingItems())
            reportUnread(item->getIntName(), QString::fromUtf8("not stored"));
    }
    return result;
}
