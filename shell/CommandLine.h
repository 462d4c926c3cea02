#ifndef ROZI_COMMANDLINE_H
#define ROZI_COMMANDLINE_H

#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QMainWindow;
class load_base;
struct DbLists;

// The program's arguments, read in two steps: parse turns them into a list
// of actions without touching anything, execute carries the actions out on
// the main window.
//
// Options: "-k" and "-v" keys, "-r" requests, "-c" certificates, "-p"
// PKCS#12, "-7" PKCS#7, "-l" revocation lists, "-t" templates, "-P" any
// PEM file; each chooses how the file arguments after it are read. "-d"
// ends an import kind, "-s" chooses the Plastique style, "-x" quits after
// the command line. A plain argument with no import kind is the database,
// opened when it is met. Characters glued to an option are its first file
// (or database) argument.
class CommandLine
{
public:
    struct Action
    {
        enum Type { ImportFile, OpenDatabase, SetStyle, Quit, BadOption };
        Type type;
        // ImportFile: the option letter of the import kind.
        QChar kind;
        // File or database name; for BadOption the whole argument.
        QString argument;

        bool operator==(const Action &o) const
        {
            return type == o.type && kind == o.kind && argument == o.argument;
        }
    };

    // args as the application holds them, the program name first. An
    // unknown option never opens anything, so a mistyped option (such as
    // "--help") cannot create a database file.
    static QList<Action> parse(const QStringList &args);

    // What execute needs of the shell.
    struct Host
    {
        QMainWindow *mainwin = nullptr;
        DbLists *lists = nullptr;
        // Closes the open database and opens name; true when it opened.
        std::function<bool(const QString &name)> openDatabase;
        // Lets the operator pick a database (the import collector asks when
        // none is open).
        std::function<void()> chooseDatabase;
        std::function<void(int style)> applyStyle;
        std::function<void(const QString &message)> showUsage;
    };

    struct Result
    {
        bool quit = false;
        // False when a database did not open, a file was not read, an
        // option was unknown, or an item read was not stored (still in the
        // collector when it closed).
        bool ok = true;
    };

    // Carries the actions out: files are read into one import collector
    // offered at the end (always shown when it holds an item). A file that
    // cannot be read is shown in the error box, as from the menu, and named
    // on standard error.
    static Result execute(const QList<Action> &actions, Host &host);

    // The import descriptor of an option letter; null for none.
    static load_base *loaderFor(QChar kind);
    static const QString importKinds;
};

#endif
