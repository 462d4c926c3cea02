// The main window: construction, the one error box and the doubt that
// closes the database, the working directory, resources and pictures,
// menus, styles, options, help and about, and the command line. The
// database life cycle is in MainWindow_database.cpp, the lists' wiring in
// MainWindow_lists.cpp, the dump, the old-dump import and undelete in
// MainWindow_dump.cpp, the tabs' buttons and views in MainWindow_tabs.cpp.
#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QStatusBar>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <exception>
#include <optional>

#include "CommandLine.h"
#include "DbPasswordOwner.h"
#include "DbWizardSources.h"
#include "ElidedLabel.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "Options.h"
#include "db_file.h"
#include "db_base.h"
#include "db_lock.h"
#include "dbSetting.h"
#include "errorEx.h"
#include "hashBox.h"
#include "loadPixmap.h"
#include "oidFiles.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "platform.h"
#include "ui_About.h"
#include "ui_Help.h"

QPixmap *MainWindow::bigKeyPixmap = nullptr;
QPixmap *MainWindow::bigCsrPixmap = nullptr;
QPixmap *MainWindow::bigCertPixmap = nullptr;
QPixmap *MainWindow::bigTempPixmap = nullptr;
QPixmap *MainWindow::bigCrlPixmap = nullptr;
QPixmap *MainWindow::netscapePixmap = nullptr;
QList<int> MainWindow::ekuNids;
QList<int> MainWindow::dnNids;
QList<int> MainWindow::aiaNids;
QString MainWindow::mandatory_dn;
QString MainWindow::workingdir;
QString MainWindow::settingsFile;
QPointer<MainWindow> MainWindow::openWindow;
const QString MainWindow::programTitle = QString::fromUtf8("ROZI《vu》doza(专业版)");
const QStringList MainWindow::stringOptKeys = { "default", "nombstr", "pkix", "utf8only" };


MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    mandatory_dn.clear();
    string_opt = "default";

    initResources();
    setupUi(this);
    setWindowTitle(programTitle);

    // The form brings its own status bar; the label goes into that one.
    statusLabel = new ElidedLabel;
    statusLabel->setFrameStyle(QFrame::NoFrame);
    statusLabel->setMargin(6);
    statusBar()->addWidget(statusLabel, 1);
    statusLabel->setFullText(QString::fromUtf8(noDatabaseText));
    setWindowIcon(QIcon(":rozi-64.png"));

    dbWidgets << keyButtons << reqButtons << certButtons << tempButtons << crlButtons;
    createMenus();
    enableDbWidgets(false);

    loadPixmaps();
    bigKey->setPixmap(*bigKeyPixmap);
    bigCsr->setPixmap(*bigCsrPixmap);
    bigCert->setPixmap(*bigCertPixmap);
    bigTemp->setPixmap(*bigTempPixmap);
    bigRev->setPixmap(*bigCrlPixmap);

    dbDirectory = documentsDir();
    // Changing a key's password has no operation behind it yet.
    BNchangePass->setEnabled(false);

    // The objects of "oids.txt" come first, so the lists may name them.
    loadOidFile();
    ekuNids = initNidList("eku.txt");
    dnNids = initNidList("dn.txt");
    aiaNids = initNidList("aia.txt");
}

MainWindow::~MainWindow()
{
    close_database();
}

void MainWindow::showingErrors(const std::function<void()> &op)
{
    try {
        op();
    } catch (errorEx &e) {
        showError(e);
    } catch (const std::exception &e) {
        showError(errorEx::unexpected(e));
    }
}

void MainWindow::showError(const errorEx &err)
{
    if (err.isEmpty())
        return;
    QString text = QString::fromUtf8("发生了以下错误：\n") + err.getString();
    QStringList buttons;
    buttons << MessageBox::okText << QString::fromUtf8("复制到剪贴板(&C)");
    // Esc closes the box like OK; only the button copies.
    if (MessageBox::ask(QApplication::activeWindow(), QMessageBox::Warning, text, buttons,
                        QString(), 0) == 1)
        QApplication::clipboard()->setText(text);
    // Every failed write of the lists and of the window is shown here.
    if (openWindow)
        openWindow->closeIfInDoubt();
}

void MainWindow::closeIfInDoubt()
{
    if (!dbOpen || doubtClosePending || !db_file::inDoubt(dbFileName))
        return;
    doubtClosePending = true;
    QTimer::singleShot(0, this, &MainWindow::closeInDoubt);
}

void MainWindow::closeInDoubt()
{
    // Below a dialog the operation that failed may still hold its lists.
    if (QThread::currentThread()->loopLevel() > 1) {
        QTimer::singleShot(100, this, &MainWindow::closeInDoubt);
        return;
    }
    doubtClosePending = false;
    if (!dbOpen || !db_file::inDoubt(dbFileName))
        return;
    const QString name = dbFileName;
    close_database();
    MessageBox::warning(this, QString::fromUtf8("无法确定对数据库'%1'的写入是否已完成：列表显示的内容可能与文件不符。"
                                                "数据库已关闭；请在磁盘恢复正常后重新打开它。")
                                  .arg(name));
}

QString MainWindow::getWorkingDir()
{
    // A Documents folder that does not exist would put every proposed
    // export name into a folder nobody can write to: documentsDir() falls
    // back to the home folder.
    if (workingdir.isEmpty())
        workingdir = documentsDir();
    if (workingdir.isEmpty())
        workingdir = QDir::homePath();
    return workingdir;
}

void MainWindow::setWorkingDir(const QString &dir)
{
    workingdir = dir;
    if (settingsFile.isEmpty())
        return;
    // Said as every other write says it: what was not stored, or what was
    // kept after the commit point.
    const QString what = QString::fromUtf8("工作目录'%1'").arg(dir);
    showingErrors([&] {
        std::optional<db_file> db;
        try {
            db.emplace(settingsFile);
            dbSetting::write(*db, "workingdir", dir);
        } catch (const errorEx &e) {
            throw db_base::unchanged(what + QString::fromUtf8("未保存"), e, settingsFile);
        }
        db_base::showKept(what + QString::fromUtf8("已保存；旧的副本将在下次打开数据库时清除"), *db);
    });
}

// ---- resources and pictures --------------------------------------------------

static void registerResources()
{
    Q_INIT_RESOURCE(rozi);
    Q_INIT_RESOURCE(translations);
}

void MainWindow::initResources()
{
    static bool done = false;
    if (!done)
        registerResources();
    done = true;
}

void MainWindow::loadPixmaps()
{
    initResources();
    if (bigKeyPixmap)
        return;
    bigKeyPixmap = loadPixmap("bigkey.png");
    bigCsrPixmap = loadPixmap("bigcsr.png");
    bigCertPixmap = loadPixmap("bigcert.png");
    bigTempPixmap = loadPixmap("bigtemp.png");
    netscapePixmap = loadPixmap("netscape.png");
    bigCrlPixmap = loadPixmap("bigcrl.png");

    pki_key::icons[0] = loadPixmap("key.png");
    pki_key::icons[1] = loadPixmap("halfkey.png");
    pki_x509req::icons[0] = loadPixmap("req.png");
    pki_x509req::icons[1] = loadPixmap("reqkey.png");
    pki_x509req::icons[2] = loadPixmap("spki.png");
    pki_x509::icons[0] = loadPixmap("validcert.png");
    pki_x509::icons[1] = loadPixmap("validcertkey.png");
    pki_x509::icons[2] = loadPixmap("invalidcert.png");
    pki_x509::icons[3] = loadPixmap("invalidcertkey.png");
    pki_temp::icon = loadPixmap("template.png");
    pki_crl::icon = loadPixmap("crl.png");
}

template <typename T> static void freePicture(T *&picture)
{
    delete picture;
    picture = nullptr;
}

void MainWindow::freePixmaps()
{
    freePicture(bigKeyPixmap);
    freePicture(bigCsrPixmap);
    freePicture(bigCertPixmap);
    freePicture(bigTempPixmap);
    freePicture(netscapePixmap);
    freePicture(bigCrlPixmap);
    for (QPixmap *&icon : pki_key::icons)
        freePicture(icon);
    for (QPixmap *&icon : pki_x509req::icons)
        freePicture(icon);
    for (QPixmap *&icon : pki_x509::icons)
        freePicture(icon);
    freePicture(pki_temp::icon);
    freePicture(pki_crl::icon);
}

QList<int> MainWindow::initNidList(const QString &name)
{
    const QString dir = installDir();
    if (dir.isEmpty())
        return QList<int>();
    return loadNidList(dir + QDir::separator() + name);
}

// ---- menus -------------------------------------------------------------------

void MainWindow::createMenus()
{
    auto u = [](const char *text) { return QString::fromUtf8(text); };

    QMenu *file = menuBar()->addMenu(u("文件(&F)"));
    file->addAction(u("新建数据库(&N)"), QKeySequence("Ctrl+N"), this, &MainWindow::new_database);
    file->addAction(u("打开数据库(&L)"), QKeySequence("Ctrl+L"), this, &MainWindow::load_database);
    // Closing compacts the file, which ends every undelete: it sits on the
    // platform's Close key, never on Ctrl+C, which the views and fields keep
    // for copying.
    QAction *closeDb = file->addAction(u("关闭数据库(&C)"), this, &MainWindow::close_database);
    closeDb->setShortcuts(QKeySequence::Close);
    QAction *dump =
        file->addAction(u("备份数据库(&D)"), QKeySequence("Ctrl+D"), this, &MainWindow::dump_database);
    QAction *importOld =
        file->addAction(u("导入旧数据库(&I)"), QKeySequence("Ctrl+I"), this, &MainWindow::import_dbdump);
    QAction *restore =
        file->addAction(u("恢复数据项(&U)"), QKeySequence("Ctrl+U"), this, &MainWindow::undelete);
    file->addSeparator();
    QAction *options = file->addAction(u("选项(&O)"), this, &MainWindow::setOptions);
    file->addSeparator();
    file->addAction(u("退出(&X)"), QKeySequence("Alt+F4"), qApp, &QApplication::quit);
    dbActions << closeDb << dump << importOld << restore << options;
    for (QAction *a : std::as_const(dbActions))
        a->setEnabled(false);

    QMenu *import = menuBar()->addMenu(u("导入(&M)"));
    import->addAction(u("私钥(&K)"), this, &MainWindow::on_BNimportKey_clicked);
    import->addAction(u("证书申请(&R)"), this, &MainWindow::on_BNimportReq_clicked);
    import->addAction(u("证书(&C)"), this, &MainWindow::on_BNimportCert_clicked);
    import->addAction(u("PKCS#12文件(&F)"), this, &MainWindow::on_BNimportPKCS12_clicked);
    import->addAction(u("PKCS#7文件(&G)"), this, &MainWindow::on_BNimportPKCS7_clicked);
    import->addAction(u("模版(&T)"), this, &MainWindow::on_BNimportTemp_clicked);
    import->addAction(u("吊销列表(&L)"), this, &MainWindow::on_BNimportCrl_clicked);
    import->addAction(u("PEM文件(&M)"), this, &MainWindow::loadPem);

    QMenu *helpMenu = menuBar()->addMenu(u("帮助(&H)"));
    helpMenu->addAction(u("内容(&C)"), QKeySequence("F1"), this, &MainWindow::help);
    helpMenu->addAction(u("关于(&A)"), this, &MainWindow::about);
    helpMenu->addAction(u("赞助(&D)"), this, &MainWindow::donations);
    helpMenu->addSeparator();
    helpMenu->addAction(u("风格(&S)"), this, &MainWindow::changeStyle);

    dbWidgets << import;
}

// Every database-bound widget and entry follows the open database: the
// button frames, the import menu and all five File entries of dbActions.
void MainWindow::enableDbWidgets(bool on)
{
    for (QWidget *w : std::as_const(dbWidgets))
        w->setEnabled(on);
    for (QAction *a : std::as_const(dbActions))
        a->setEnabled(on);
    // The import menu's entry in the menu bar follows its menu.
    if (QMenu *import = qobject_cast<QMenu *>(dbWidgets.value(5)))
        import->menuAction()->setEnabled(on);
}

// ---- styles ------------------------------------------------------------------

// Style 0 is Fusion, the platform-neutral style; style 1 is the toolkit's
// plain Windows style, the closest to the classic look.
void MainWindow::applyStyle(int style)
{
    currentStyle = style;
    QStyle *s = QStyleFactory::create(style == 1 ? "Windows" : "Fusion");
    if (s)
        QApplication::setStyle(s);
}

void MainWindow::initStyle()
{
    nativeStyle = 1;
    applyStyle(0);
}

void MainWindow::changeStyle()
{
    applyStyle(currentStyle > 0 ? 0 : nativeStyle);
}

// ---- options, help and about -------------------------------------------------

void MainWindow::setOptions()
{
    if (!dbOpen)
        return;
    Options opt(dnNids, mandatory_dn, this);
    opt.setStringOpt(string_opt);
    if (opt.exec() != QDialog::Accepted)
        return;
    const QString hash = opt.hashAlgo->currentHashName();
    const QString dn = opt.getDnString();
    const QString key = opt.getStringOpt();
    // What to write is decided from what is in force, which changes only
    // once the file holds the new settings: after a failed write the same
    // choice is written again in full. The three settings go in one batch,
    // so they count together or not at all.
    const bool newStringOpt = key != string_opt || stringOptUnknown;
    showingErrors([&] {
        std::optional<db_file> db;
        try {
            db.emplace(dbFileName);
            db->beginBatch();
            dbSetting::write(*db, "default_hash", hash);
            dbSetting::write(*db, "mandatory_dn", dn);
            if (newStringOpt)
                dbSetting::write(*db, "string_opt", stringOptKeys.contains(key) ? key : QString("default"));
            db->commit();
        } catch (const errorEx &e) {
            // Not a part of them is left for the handle's end to commit.
            if (db)
                db->rollback();
            throw db_base::notStored(QString::fromUtf8("选项"), e, dbFileName);
        } catch (...) {
            if (db)
                db->rollback();
            throw;
        }
        hashBox::setDefaultHash(hash);
        mandatory_dn = dn;
        applyWizardSettings();
        if (newStringOpt)
            applyStringOpt(key);
        db_base::showKept(QString::fromUtf8("'选项'已保存；旧的副本将在下次打开数据库时清除"), *db);
    });
}

void MainWindow::help()
{
    QDialog dlg(this);
    Ui_Help ui;
    ui.setupUi(&dlg);
    const QString dir = installDir();
    if (!dir.isEmpty()) {
        ui.textbox->setSearchPaths(QStringList(dir));
        ui.textbox->setSource(QUrl::fromLocalFile(dir + "/rozi.html"));
    }
    dlg.exec();
}

void MainWindow::showPage(const QString &resource, const QString &title)
{
    QDialog dlg(this);
    Ui_About ui;
    ui.setupUi(&dlg);
    dlg.setWindowTitle(title);
    if (bigKeyPixmap)
        ui.image->setPixmap(*bigKeyPixmap);
    if (bigCertPixmap)
        ui.image1->setPixmap(*bigCertPixmap);
    // A link leaves the box for the desktop's browser or mail program.
    ui.textbox->setOpenExternalLinks(true);
    QFile page(resource);
    if (page.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = page.readAll();
        if (bytes.size() > 3)
            ui.textbox->setHtml(QString::fromUtf8(bytes).replace("%VERSION%", ROZI_VERSION));
    }
    dlg.exec();
}

void MainWindow::about()
{
    showPage(":about.htm", QString::fromUtf8("关于"));
}

void MainWindow::donations()
{
    showPage(":donate.htm", QString::fromUtf8("赞助"));
}

// ---- command line --------------------------------------------------------------------

void MainWindow::showUsage(const QString &message)
{
    MessageBox::ask(nullptr, QMessageBox::Information,
                    message + QString::fromUtf8("\n -v 微软pvk私钥\n -k RSA私钥\n -r 证书申请\n -c 证书\n"
                                                " -p PKCS#12\n -7 PKCS#7\n -l 吊销列表\n -t 证书模版\n"
                                                " -P PEM编码\n -d 数据库\n -s 自定风格\n -x 完成任务后退出\n\n"),
                    QStringList(QString::fromUtf8("哦卡(&O)")));
}

// The walk over the arguments: parsed first, then carried out here.
void MainWindow::readCommandLine(const QStringList &args)
{
    CommandLine::Host host;
    host.mainwin = this;
    host.lists = &dbLists;
    host.openDatabase = [this](const QString &name) {
        openDatabaseFile(name);
        return dbOpen;
    };
    host.chooseDatabase = [this] { load_database(); };
    host.applyStyle = [this](int style) { applyStyle(style); };
    host.showUsage = &MainWindow::showUsage;
    const CommandLine::Result r = CommandLine::execute(CommandLine::parse(args), host);
    quitAfterCmdline = r.quit;
    cmdlineExitCode = r.ok ? 0 : 1;
}
