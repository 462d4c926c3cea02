#ifndef ROZI_MAINWINDOW_H
#define ROZI_MAINWINDOW_H

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QModelIndex>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

#include "DbListsFactory.h"
#include "NewX509Settings.h"
#include "dbLists.h"
#include "ui_MainWindow.h"

class DbPasswordOwner;
class ElidedLabel;
class NewX509;
class NewX509Sources;
class QAction;
class QCloseEvent;
class QDialog;
class QLabel;
class QPixmap;
class RezTreeView;
class db_base;
class db_file;
class db_lock;
class errorEx;

// The main window: five tabs of item lists over the open database, the
// menus, and the shell's class-wide services (the one error box, the
// working directory, the pictures and object lists).
//
// It holds at most one open database. While one is open the window owns
// its five lists, its password and a lock that keeps other processes away
// from the file.
class MainWindow : public QMainWindow, public Ui::MainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    static void showError(const errorEx &err);
    // Runs op and shows whatever it throws, ours or not: nothing an
    // operation meets escapes to the event loop.
    static void showingErrors(const std::function<void()> &op);
    static QString getWorkingDir();
    // Makes dir the working directory and stores it in the open database.
    // A failure to store it is shown and goes no further: the import or
    // export that chose the directory carries on.
    static void setWorkingDir(const QString &dir);

    // Header pictures, loaded once by loadPixmaps; null until then and
    // after freePixmaps.
    static QPixmap *bigKeyPixmap;
    static QPixmap *bigCsrPixmap;
    static QPixmap *bigCertPixmap;
    static QPixmap *bigTempPixmap;
    static QPixmap *bigCrlPixmap;
    static QPixmap *netscapePixmap;
    // Loads the header pictures and fills the items' icon tables. Called by
    // the constructor; a later call changes nothing.
    static void loadPixmaps();
    // Frees every picture and clears the icon tables. Pictures must go
    // before the application object does.
    static void freePixmaps();
    // Registers the compiled-in resources (pictures, pages, the toolkit's
    // translation); they live in a static library.
    static void initResources();

    // Object lists read from "eku.txt", "dn.txt" and "aia.txt".
    static QList<int> ekuNids;
    static QList<int> dnNids;
    static QList<int> aiaNids;
    // Short names of the subject entries that must be filled, joined by ",".
    static QString mandatory_dn;

    // The string-type keys the library knows for name entries, in the
    // order the options dialog offers them.
    static const QStringList stringOptKeys;

    // The lists of the open database (all null while none is open).
    const DbLists &lists() const { return dbLists; }
    QString getDbFileName() const { return dbFileName; }
    QString getStringOpt() const { return string_opt; }
    bool isDbOpen() const;

    // The command line: options choose how files are imported, a plain
    // argument names the database, "-x" quits after the walk.
    void readCommandLine(const QStringList &args);
    bool quitAfterCmdline = false;
    int cmdlineExitCode = 0;

    void applyStyle(int style);
    void initStyle();

    static const QString programTitle;

    // Makes the list of one kind (a record type) instead of the built-in
    // choice; for tests. The list may throw errorEx.
    using ListMaker = DbListsFactory::Maker;
    static ListMaker listMaker;

public slots:
    void init_database();
    void new_database();
    void load_database();
    void close_database();
    void dump_database();
    // Wires a wizard that a list has just made to the key and request
    // lists: key generation on request, the new key back into the wizard,
    // and the request shown from it.
    void connNewX509(NewX509 *dlg);
    void about();
    void donations();
    void help();
    void import_dbdump();
    void undelete();
    void loadPem();
    void changeStyle();

protected:
    // A key still being generated is waited for or cancelled, as the
    // operator chooses, before the window (and with it the program) goes.
    void closeEvent(QCloseEvent *event) override;

private slots:
    void setOptions();
    void on_keyView_doubleClicked(const QModelIndex &index);
    void on_reqView_doubleClicked(const QModelIndex &index);
    void on_certView_doubleClicked(const QModelIndex &index);
    void on_tempView_doubleClicked(const QModelIndex &index);
    void on_crlView_doubleClicked(const QModelIndex &index);
    void on_BNnewKey_clicked();
    void on_BNdeleteKey_clicked();
    void on_BNdetailsKey_clicked();
    void on_BNimportKey_clicked();
    void on_BNexportKey_clicked();
    void on_BNimportPFX_clicked();
    void on_BNnewReq_clicked();
    void on_BNdeleteReq_clicked();
    void on_BNdetailsReq_clicked();
    void on_BNimportReq_clicked();
    void on_BNexportReq_clicked();
    void on_BNnewCert_clicked();
    void on_BNdeleteCert_clicked();
    void on_BNdetailsCert_clicked();
    void on_BNimportCert_clicked();
    void on_BNexportCert_clicked();
    void on_BNimportPKCS12_clicked();
    void on_BNimportPKCS7_clicked();
    void on_BNviewState_clicked();
    void on_BNnewTemp_clicked();
    void on_BNdeleteTemp_clicked();
    void on_BNchangeTemp_clicked();
    void on_BNimportTemp_clicked();
    void on_BNexportTemp_clicked();
    void on_BNdeleteCrl_clicked();
    void on_BNdetailsCrl_clicked();
    void on_BNimportCrl_clicked();
    void on_BNexportCrl_clicked();

private:
    void createMenus();
    void enableDbWidgets(bool on);
    bool setupPassword();
    void abandonOpening();
    // Closes what is open and opens name, from a dialog or the command line.
    void openDatabaseFile(const QString &name);
    static void showUsage(const QString &message);
    void onList(int kind, const std::function<void(db_base *)> &op);
    void showFromView(int kind, RezTreeView *view, const QModelIndex &index);
    template <class Load> std::function<void(db_base *)> importWith();
    static std::function<void(db_base *)> selected(void (db_base::*op)(RezTreeView *), RezTreeView *view);
    void createLists();
    void connectLists();
    std::array<RezTreeView *, 5> tabViews() const;
    // Fits every tab's columns to its rows; the window keeps its size.
    void fitToColumns();
    // What the wizard is told of the installation and the options.
    NewX509Settings wizardSettings() const;
    void applyWizardSettings();
    void deleteLists();
    void resetSettings();
    void readSettings(db_file &db);
    void applyStringOpt(const QString &key);
    void showPage(const QString &resource, const QString &title);
    // The list behind a tab; null while no database is open.
    db_base *listOf(int kind) const;
    static QList<int> initNidList(const QString &name);

    static constexpr char noDatabaseText[] = "数据库：未打开";

    static QString workingdir;
    // The database whose "workingdir" setting follows the working
    // directory; empty while none is open.
    static QString settingsFile;
    // The window that holds that database open.
    static QPointer<MainWindow> openWindow;

    // A write on the open database failed without the program knowing
    // whether it counted: the lists may show what the file does not hold.
    // The database is closed with a message, once no dialog is open (the
    // operation that failed may still be running below one).
    void closeIfInDoubt();
    void closeInDoubt();
    bool doubtClosePending = false;

    QString string_opt;
    // The database stores a string type that names none of the keys: the
    // next acceptance of the options replaces it, even with "default".
    bool stringOptUnknown = false;
    QList<QWidget *> dbWidgets;
    QList<QAction *> dbActions;
    QString dbDirectory;
    int currentStyle = 0;
    int nativeStyle = 0;
    QString dbFileName;
    // The open database's path, cut to the room the window gives it.
    ElidedLabel *statusLabel = nullptr;

    DbLists dbLists;
    // The five models shown by the tabs, in the order keys, requests,
    // certificates, templates, revocation lists. Owned.
    db_base *models[5] = {};
    // The wizard's view of all five lists; lives as long as the lists.
    std::unique_ptr<NewX509Sources> wizardSources;
    std::unique_ptr<db_lock> lock;
    // The database password, held while the database is open.
    std::unique_ptr<DbPasswordOwner> password;
    // Set once an opening has completed; only then is the file compacted
    // when the database is closed.
    bool dbOpen = false;
};

#endif
