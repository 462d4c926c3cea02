#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QSet>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include "CertTreeView.h"
#include "CommandLine.h"
#include "DbWizardSources.h"
#include "ImportMulti.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "Options.h"
#include "RezTreeView.h"
#include "SafeFile.h"
#include "ShellBridge.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "db_lock.h"
#include "derOf.h"
#include "dbSetting.h"
#include "errorEx.h"
#include "hashBox.h"
#include "importFiles.h"
#include "load_cert.h"
#include "load_key.h"
#include "load_pem.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "load_req.h"
#include "loadPixmap.h"
#include "oidFiles.h"
#include "pass_info.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "platform.h"
#include "readDump.h"
#include "ui_About.h"
#include "ui_Help.h"
#include "ui_PassRead.h"
#include "ui_PassWrite.h"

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

static const char noDatabaseText[] = "数据库：未打开";

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    mandatory_dn.clear();
    string_opt = "default";

    initResources();
    setupUi(this);
    setWindowTitle(programTitle);

    // The form brings its own status bar; the label goes into that one.
    statusLabel = new QLabel;
    statusLabel->setFrameStyle(QFrame::NoFrame);
    statusLabel->setMargin(6);
    statusBar()->addWidget(statusLabel, 1);
    statusLabel->setText(QString::fromUtf8(noDatabaseText));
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

// A prompt asked for by a file operation that names no window would
// otherwise float in the middle of the screen, away from the dialog or
// window the operator is working in.
QWidget *MainWindow::promptParent(const pass_info *p)
{
    if (QWidget *w = p->getWidget())
        return w;
    if (QWidget *w = QApplication::activeModalWidget())
        return w;
    if (QWidget *w = QApplication::activeWindow())
        return w;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<MainWindow *>(w))
            return w;
    }
    return nullptr;
}

// A prompt whose caller named only the program gets the form's own title,
// so it is told apart from the main window.
void MainWindow::preparePrompt(QDialog *dlg, QLabel *image, QLabel *description, pass_info *p)
{
    if (bigKeyPixmap)
        image->setPixmap(*bigKeyPixmap);
    description->setText(p->getDescription());
    if (!p->getTitle().isEmpty() && p->getTitle() != programTitle)
        dlg->setWindowTitle(p->getTitle());
}

// A password must reach the library exactly as typed: one byte per
// character (Latin-1) for the database password and a key's own password,
// UTF-8 for files other programs read (pass_info::isUtf8), where the limit
// counts UTF-8 bytes. It may fill the whole buffer (callers that need a
// terminating zero pass one byte less); cutting it or turning characters
// into "?" would silently make a different password, so such a text is
// refused and the operator asked again.
bool MainWindow::acceptablePassword(const QString &text, int size, pass_info *p)
{
    QWidget *parent = promptParent(p);
    if (!p->isUtf8()) {
        for (QChar c : text) {
            if (c.unicode() > 0xff) {
                MessageBox::warning(parent, QString::fromUtf8(
                        "口令中含有不能使用的字符：只能使用西文（Latin-1）字符。"));
                return false;
            }
        }
    }
    QByteArray bytes = p->passwordBytes(text);
    const qsizetype len = bytes.size();
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    if (len > size) {
        MessageBox::warning(parent, p->isUtf8()
                ? QString::fromUtf8("口令太长：最多只能有%1个字节（UTF-8）。").arg(size)
                : QString::fromUtf8("口令太长：最多只能有%1个字符。").arg(size));
        return false;
    }
    return true;
}

int MainWindow::copyPassword(const QString &text, char *buf, int size, pass_info *p)
{
    QByteArray bytes = p->passwordBytes(text);
    const int n = int(qMin(bytes.size(), qsizetype(size)));
    memset(buf, 0, size_t(size));
    memcpy(buf, bytes.constData(), size_t(n));
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    return n;
}

int MainWindow::askPassword(char *buf, int size, int, void *userdata)
{
    pass_info *p = static_cast<pass_info *>(userdata);
    if (!buf || size <= 0 || !p)
        return -1;

    QDialog dlg(promptParent(p));
    Ui_PassRead ui;
    ui.setupUi(&dlg);
    preparePrompt(&dlg, ui.image, ui.description, p);
    // However large the caller's buffer, a password asked for here never
    // exceeds what every reader of a file takes.
    const int limit = qMin(size, int(MAX_READ_PASS_LENGTH));
    for (;;) {
        if (dlg.exec() != QDialog::Accepted)
            return -1;
        QString text = ui.pass->text();
        if (acceptablePassword(text, limit, p)) {
            const int n = copyPassword(text, buf, size, p);
            // No copy of the password stays in the dialog longer than needed.
            ui.pass->clear();
            return n;
        }
    }
}

int MainWindow::askNewPassword(char *buf, int size, int, void *userdata)
{
    pass_info *p = static_cast<pass_info *>(userdata);
    if (!buf || size <= 0 || !p)
        return -1;

    QDialog dlg(promptParent(p));
    Ui_PassWrite ui;
    ui.setupUi(&dlg);
    preparePrompt(&dlg, ui.image, ui.description, p);
    // Showing the dialog before exec() would keep it out of the modal
    // stack; exec() shows and activates it, and the first field has the
    // focus when it appears.
    ui.passA->setFocus();
    for (;;) {
        if (dlg.exec() != QDialog::Accepted)
            return -1;
        QString text = ui.passA->text();
        if (text != ui.passB->text()) {
            MessageBox::warning(promptParent(p), QString::fromUtf8("口令不对"));
            continue;
        }
        if (acceptablePassword(text, size, p)) {
            const int n = copyPassword(text, buf, size, p);
            // No copy of the password stays in the dialog longer than needed.
            ui.passA->clear();
            ui.passB->clear();
            return n;
        }
    }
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
    showingErrors([&] {
        db_file db(settingsFile);
        dbSetting::write(db, "workingdir", dir);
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

// ---- database life cycle -------------------------------------------------------

bool MainWindow::isDbOpen() const
{
    return dbOpen;
}

static QString dirOf(const QString &path)
{
    const int sep = path.lastIndexOf(QDir::separator());
    return sep < 0 ? path : path.left(sep);
}

void MainWindow::new_database()
{
    // It creates: its title says so, and it never claims to open.
    const QString name = QFileDialog::getSaveFileName(
        this, QString::fromUtf8("新建ROZI数据库"), dbDirectory,
        QString::fromUtf8("数据库( *.vdb );;所有文件( *.* )"), nullptr,
        QFileDialog::DontConfirmOverwrite);
    if (name.isEmpty())
        return;
    close_database();
    dbDirectory = dirOf(name);
    dbFileName = name;
    init_database();
}

void MainWindow::load_database()
{
    const QString name = QFileDialog::getOpenFileName(
        this, QString::fromUtf8("打开ROZI数据库"), dbDirectory,
        QString::fromUtf8("数据库( *.vdb );;所有文件( *.* )"));
    if (name.isEmpty())
        return;
    close_database();
    dbDirectory = dirOf(name);
    dbFileName = name;
    init_database();
}

// Walks every record, deleted ones included. A file whose records do not
// add up to its size is damaged: opening it would write behind the damage
// or compact it away, so it is refused before anything is written.
static void checkDatabase(const QString &fileName, const db_lock &lock)
{
    db_file db(fileName);
    db_header head;
    qint64 end = 0;
    db.first(0);
    while (db.getHeader(&head)) {
        end = db.currentOffset() + head.len;
        if (db.next(0) < 0)
            break;
    }
    if (end != lock.fileSize())
        throw errorEx(QString::fromUtf8("数据库已损坏，未作任何改动'") + fileName + "'",
                      QString::fromUtf8("在：") + QString::number(end));
}

void MainWindow::init_database()
{
    fprintf(stderr, "Opening database: %s\n", dbFileName.toLocal8Bit().constData());
    if (dbOpen || lock)
        close_database();
    dbLists.clear();

    const QString fileName = dbFileName;
    try {
        lock.reset(new db_lock(fileName));
        // What a crash of an earlier run left is mended first: a record
        // cut short at the end is set aside beside the file and cut off.
        // Damage before the end is refused below, before anything else is
        // written.
        db_file::repairReport repaired;
        if (!lock->madeFile()) {
            repaired = db_file::openDatabase(fileName);
            checkDatabase(fileName, *lock);
        }
        if (repaired.tornTailAt >= 0)
            MessageBox::information(
                this, QString::fromUtf8("数据库末尾有一条未写完的记录（%1字节），已移到'%2'。")
                          .arg(repaired.tornTailBytes)
                          .arg(repaired.damagedFile));
        if (!setupPassword()) {
            abandonOpening();
            return;
        }
        createLists();
        resetSettings();
        db_file db(fileName);
        readSettings(db);
    } catch (errorEx &e) {
        abandonOpening();
        showError(e);
        return;
    } catch (const std::exception &e) {
        abandonOpening();
        showError(errorEx::unexpected(e, fileName));
        return;
    }
    dbOpen = true;
    settingsFile = fileName;
    openWindow = this;
    setWindowTitle(programTitle);
    enableDbWidgets(true);
    statusLabel->setText(QString::fromUtf8("数据库：") + fileName);
    fitToColumns();
}

// The lists' columns follow their rows, and a database just opened shows
// its columns at the width of what they hold. The window's size is left as
// it is: sized for one database's columns, it would grow with every
// opening and never give the room back. Columns wider than their view
// scroll.
void MainWindow::fitToColumns()
{
    for (RezTreeView *v : tabViews())
        if (v->model())
            v->resizeToContents();
}

// The five tabs' views, in the order of the lists.
std::array<RezTreeView *, 5> MainWindow::tabViews() const
{
    return { keyView, reqView, certView, tempView, crlView };
}

// Undoes a failed or cancelled opening completely: no list stays, the
// password is forgotten, the file is neither compacted nor, when this
// opening made it and left it empty, kept. Only the file it made is
// removed, never whatever lies under the name by now.
void MainWindow::abandonOpening()
{
    deleteLists();
    pki_key::clearDbPassword();
    pki_key::dbPasswordHash.clear();
    if (lock)
        lock->discardMadeFile();
    lock.reset();
    dbFileName.clear();
}

void MainWindow::close_database()
{
    // Nothing the operator started is dropped unasked: a key still being
    // generated is waited for or cancelled first.
    if (dbLists.keyDb)
        dbLists.keyDb->settleGeneration(this);
    enableDbWidgets(false);
    statusLabel->setText(QString::fromUtf8(noDatabaseText));
    const bool wasOpen = dbOpen;
    dbOpen = false;
    settingsFile.clear();
    if (openWindow == this)
        openWindow = nullptr;
    deleteLists();
    pki_key::clearDbPassword();
    pki_key::dbPasswordHash.clear();
    // A file whose last write may or may not have counted is left as it
    // is: opening it again settles that from what it holds.
    if (wasOpen && !db_file::inDoubt(dbFileName)) {
        showingErrors([&] {
            db_file db(dbFileName);
            if (db.compact(RECORD_DELETED | RECORD_OUTDATED) != 0)
                throw errorEx(QString::fromUtf8("数据库压缩失败'") + dbFileName + "'",
                              QString::fromLocal8Bit(strerror(errno)));
        });
    }
    lock.reset();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (dbLists.keyDb)
        dbLists.keyDb->settleGeneration(this);
    QMainWindow::closeEvent(event);
}

// The default of every setting, put in force before a database's own
// settings are read, so that nothing of one database reaches the next.
void MainWindow::resetSettings()
{
    workingdir.clear();
    hashBox::setDefaultHash("SHA 256");
    mandatory_dn.clear();
    applyStringOpt("default");
}

void MainWindow::readSettings(db_file &db)
{
    QString value = dbSetting::read(db, "workingdir");
    if (!value.isNull())
        workingdir = value;
    value = dbSetting::read(db, "default_hash");
    if (!value.isNull())
        hashBox::setDefaultHash(value);
    value = dbSetting::read(db, "mandatory_dn");
    if (!value.isNull())
        mandatory_dn = NewX509::knownShortNames(value);
    // Nothing reads this setting any more.
    dbSetting::erase(db, "multiple_key_use");
    value = dbSetting::read(db, "string_opt");
    if (!value.isNull())
        applyStringOpt(value);
    applyWizardSettings();
}

// Only the four keys the library knows are ever handed to it; anything
// else stored in a database counts as "default".
void MainWindow::applyStringOpt(const QString &key)
{
    stringOptUnknown = !stringOptKeys.contains(key);
    string_opt = stringOptUnknown ? QString("default") : key;
    ASN1_STRING_set_default_mask_asc(string_opt.toLatin1().constData());
}

static QString digestOf(const char *pass)
{
    const QString digest = pki_key::passwordDigest(pass);
    if (digest.isEmpty())
        throw errorEx(QString::fromUtf8("无法计算口令的摘要（MD5不可用），数据库不能打开"));
    return digest;
}

// Does the database password now held open one of the database's private
// keys that it protects? True when there is no such key.
bool MainWindow::passwordOpensAKey(db_file &db, bool *keysFound)
{
    *keysFound = false;
    for (db.first(); !db.isEnd(); db.next()) {
        db_header head;
        db.getHeader(&head);
        if (head.type != KEY_RECORD)
            continue;
        const QByteArray body = db.loadRecord(&head);
        pki_key key(db_file::headerName(head));
        try {
            key.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
            if (!key.isPrivKey() || key.getOwnPass() != passDatabase)
                continue;
            *keysFound = true;
            key.decryptKey();
            return true;
        } catch (errorEx &) {
            // A wrong password, or a key that cannot be read: try the next.
        }
    }
    return !*keysFound;
}

bool MainWindow::setupPassword()
{
    db_file db(dbFileName);
    pki_key::dbPasswordHash.clear();
    pass_info p(QString::fromUtf8("新口令"),
                QString::fromUtf8("请输入用于加密数据库内私钥的口令"), this);
    const QString stored = dbSetting::read(db, "pwhash");
    char *pass = pki_key::dbPassword;
    const int size = MAX_PASS_LENGTH - 1;

    if (!stored.isEmpty()) {
        pki_key::dbPasswordHash = stored;
        int lastLength = -1;
        for (;;) {
            pass[size] = 0;
            if (digestOf(pass) == stored)
                return true;
            if (lastLength > 0)
                MessageBox::warning(this, QString::fromUtf8("口令核对出错，请重试。"));
            p.setTitle(QString::fromUtf8("口令"));
            p.setDescription(QString::fromUtf8("请输入解锁数据库的口令"));
            lastLength = ShellBridge::passRead(pass, size, 0, &p);
            if (lastLength < 0)
                return false;
            pass[lastLength] = 0;
        }
    }

    // No digest stored: a new database, or one that lost its "pwhash". When
    // the file already holds keys under the database password, the password
    // asked for must open one of them before its digest is stored;
    // otherwise those keys could never be read again.
    bool keysFound = false;
    pki_key::dbPasswordHash = digestOf(pass);
    passwordOpensAKey(db, &keysFound);
    pki_key::dbPasswordHash.clear();
    if (keysFound) {
        p.setTitle(QString::fromUtf8("口令"));
        p.setDescription(QString::fromUtf8("请输入解锁数据库的口令"));
    }
    for (;;) {
        const int len = keysFound ? ShellBridge::passRead(pass, size, 0, &p)
                                  : ShellBridge::passWrite(pass, size, 1, &p);
        if (len < 0)
            return false;
        pass[len] = 0;
        pki_key::dbPasswordHash = digestOf(pass);
        bool found = false;
        if (!keysFound || passwordOpensAKey(db, &found))
            break;
        pki_key::dbPasswordHash.clear();
        MessageBox::warning(this, QString::fromUtf8("口令核对出错，请重试。"));
    }
    dbSetting::write(db, "pwhash", pki_key::dbPasswordHash);
    return true;
}

// ---- the lists -----------------------------------------------------------------

MainWindow::ListMaker MainWindow::listMaker;

// The lists are made and wired to one another in one place, shared with
// the tests; the window adds its own wiring: views, the wizard's dialogs
// and its sources.
void MainWindow::createLists()
{
    DbListsFactory factory(dbFileName, this, &dbLists);
    factory.maker = listMaker;
    // Each list is the window's to delete as soon as it exists, should a
    // later one fail.
    factory.made = [this](int kind, db_base *list) {
        models[DbListsFactory::order().indexOf(kind)] = list;
    };
    factory.create();
    connectLists();

    // Icon sizes of the views follow their items' pictures.
    const QPixmap *first[5] = { pki_key::icons[0], pki_x509req::icons[0], pki_x509::icons[0],
                                pki_temp::icon, pki_crl::icon };
    const auto views = tabViews();
    // The tree's decoration comes first: the name column is fitted to the
    // indented names when the rows arrive.
    certView->setRootIsDecorated(db_x509::treeView);
    for (int i = 0; i < 5; i++) {
        if (first[i])
            views[i]->setIconSize(first[i]->size());
        models[i]->setView(views[i]);
        views[i]->setModel(models[i]);
    }
    BNviewState->setText(db_x509::treeView ? QString::fromUtf8("罗列显示(&V)")
                                           : QString::fromUtf8("层叠显示(&V)"));
}

// What the window wires itself: the wizards the lists open, and the
// wizard's view of the database.
void MainWindow::connectLists()
{
    db_x509req *reqs = dbLists.reqDb;
    db_x509 *certs = dbLists.certDb;
    db_temp *temps = dbLists.tempDb;

    if (certs)
        connect(certs, &db_base::connNewX509, this, &MainWindow::connNewX509);
    if (reqs)
        connect(reqs, &db_base::connNewX509, this, &MainWindow::connNewX509);

    wizardSources.reset(new DbWizardSources(&dbLists));
    if (reqs)
        reqs->setWizardSources(wizardSources.get());
    if (certs)
        certs->setWizardSources(wizardSources.get());
    if (temps)
        temps->setWizardSources(wizardSources.get());
    applyWizardSettings();
}

NewX509Settings MainWindow::wizardSettings() const
{
    NewX509Settings settings;
    settings.ekuNids = ekuNids;
    settings.dnNids = dnNids;
    settings.aiaNids = aiaNids;
    settings.mandatoryDn = mandatory_dn;
    return settings;
}

// The wizard is told again whenever the mandatory subject entries change
// (settings read, options accepted).
void MainWindow::applyWizardSettings()
{
    const NewX509Settings settings = wizardSettings();
    if (dbLists.reqDb)
        dbLists.reqDb->setWizardSettings(settings);
    if (dbLists.certDb)
        dbLists.certDb->setWizardSettings(settings);
    if (dbLists.tempDb)
        dbLists.tempDb->setWizardSettings(settings);
}

void MainWindow::connNewX509(NewX509 *dlg)
{
    if (!dlg)
        return;
    if (db_key *keys = dbLists.keyDb) {
        // A generated key goes to the wizard that asked for it, and to no
        // other: one made from the key tab leaves an open wizard's choice.
        connect(dlg, &NewX509::genKey, keys, [keys, dlg] { keys->newItemFor(dlg); });
        connect(keys, &db_key::keyDoneFor, dlg, [dlg](QObject *requester, const QString &name) {
            if (requester == dlg)
                dlg->newKeyDone(name);
        });
    }
    if (db_x509req *reqs = dbLists.reqDb)
        connect(dlg, &NewX509::showReq, reqs, qOverload<const QString &>(&db_base::showItem));
}

// The views let go first, then the lists are deleted in the order
// revocation lists, requests, certificates, templates, keys.
void MainWindow::deleteLists()
{
    for (RezTreeView *v : tabViews())
        v->setModel(nullptr);
    const QList<db_base *> published = DbListsFactory::listsOf(dbLists);
    DbListsFactory::destroy(&dbLists);
    // A list the factory did not publish (a stand-in of another class) is
    // the window's alone to delete.
    for (db_base *&list : models) {
        if (!published.contains(list))
            delete list;
        list = nullptr;
    }
    wizardSources.reset();
}

db_base *MainWindow::listOf(int kind) const
{
    return kind >= 0 && kind < 5 ? models[kind] : nullptr;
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

// ---- dump, old dump and undelete ------------------------------------------------

// Every item as a file of its own below a chosen directory: keys,
// certificates, templates, revocation lists, requests. The first failure
// ends the dump; what was written stays.
void MainWindow::dump_database()
{
    if (!dbLists.keyDb)
        return;
    const QString dirName = QFileDialog::getExistingDirectory(
        this, QString::fromUtf8("备份数据库到目录"), getWorkingDir(), QFileDialog::ShowDirsOnly);
    if (dirName.isEmpty())
        return;
    // The dump holds every private key: a directory made for it is the
    // owner's alone, and is made where the path leads through no link
    // another user could have put there.
    if (!QFileInfo(dirName).isDir()) {
        const SafeFile::Result made = SafeFile::newFolder(dirName);
        if (!made.ok) {
            showError(errorEx(made.opened ? made.error : QString::fromUtf8("不能新建目录'") + dirName + "'"));
            return;
        }
    }
    printf("Dumping to %s\n", dirName.toLocal8Bit().constData());
    fflush(stdout);
    showingErrors([&] {
        const QList<db_base *> order = { dbLists.keyDb, dbLists.certDb, dbLists.tempDb, dbLists.crlDb,
                                         dbLists.reqDb };
        for (db_base *list : order) {
            if (list)
                list->dump(dirName);
        }
    });
}

// Reads a dump of the earlier generation twice: first only for the digest
// of its password, then, once the operator has given that password (or
// chosen to go on without it), for its items, which each list takes in
// under its own rules.
void MainWindow::import_dbdump()
{
    if (!dbLists.keyDb)
        return;
    const QString file = QFileDialog::getOpenFileName(
        this, QString::fromUtf8("导入旧数据库"), dbDirectory,
        QString::fromUtf8("备份库( *.dump );;所有文件( *.* )"));
    if (file.isEmpty())
        return;
    // A file that is no dump would only lead to a question about a wrong
    // password and then import nothing without a word.
    try {
        if (!isOldDump(file)) {
            MessageBox::warning(this, QString::fromUtf8("'%1'不是旧数据库的备份文件（其中没有"
                                                        "\"database=\"段落），没有导入任何数据项。")
                                          .arg(file));
            return;
        }
    } catch (errorEx &e) {
        showError(e);
        return;
    }

    pass_info p(QString::fromUtf8("导入口令"), QString::fromUtf8("请输入旧数据库的口令"), this);
    // The old keys are converted with at most MAX_PASS_LENGTH - 1 bytes of
    // the password: the prompt refuses a longer one rather than have it
    // checked in full here and used cut there.
    char entry[MAX_PASS_LENGTH];
    memset(entry, 0, sizeof(entry));
    const int len = ShellBridge::passRead(entry, MAX_PASS_LENGTH - 1, 0, &p);
    if (len < 0)
        return;
    entry[len] = 0;
    const QByteArray entryBytes(entry, len);

    db_base *const lists[5] = { dbLists.keyDb, dbLists.reqDb, dbLists.certDb, dbLists.tempDb,
                                dbLists.crlDb };
    showingErrors([&] {
        char pwhash[50];
        memset(pwhash, 0, sizeof(pwhash));
        readDump(file, lists, pwhash, sizeof(pwhash));
        if (!oldDumpPasswordMatches(entryBytes, QByteArray(pwhash))) {
            const QStringList buttons = { QString::fromUtf8("强行导入(&I)"),
                                          QString::fromUtf8("放弃操作(&C)") };
            // The operator decides: Esc does not abandon the import.
            if (MessageBox::ask(this, QMessageBox::Warning,
                                QString::fromUtf8("口令错误，私钥将被忽略？"), buttons, QString(),
                                MessageBox::noEscape) != 0) {
                OPENSSL_cleanse(entry, sizeof(entry));
                return;
            }
        }
        pki_key::setOldDbPassword(entry);
        OPENSSL_cleanse(entry, sizeof(entry));
        readDump(file, lists, nullptr, 0);
    });
    OPENSSL_cleanse(entry, sizeof(entry));
    pki_key::clearOldDbPassword();
}

// Does a deleted record's item hold what a held item holds? Templates are
// never duplicates by their own rule, so their bodies are compared; a key
// counts as there only when the held one has whatever private part the
// deleted one had.
static bool sameContent(pki_base *deleted, pki_base *held)
{
    if (auto *t = qobject_cast<pki_temp *>(deleted)) {
        auto *other = qobject_cast<pki_temp *>(held);
        return other && t->toData() == other->toData();
    }
    if (auto *k = qobject_cast<pki_key *>(deleted)) {
        auto *other = qobject_cast<pki_key *>(held);
        return other && k->compare(other) && (other->isPrivKey() || !k->isPrivKey());
    }
    return deleted->compare(held);
}

// What items of equal content share, so that each deleted record is
// compared only with the few items that may hold the same: a digest of
// what the stored bytes hold, never of a decoded copy. Revocation lists
// compare by issuer and dates: they share one key.
static QByteArray contentKey(pki_base *item)
{
    QByteArray bytes;
    if (auto *t = qobject_cast<pki_temp *>(item)) {
        bytes = t->toData();
    } else if (auto *x = qobject_cast<pki_x509 *>(item)) {
        // Names and key as read from the stored bytes: equal certificates
        // share them, and only a renewal shares them with another.
        bytes = QByteArray::number(x->subjectKey()) + ':' + QByteArray::number(x->issuerKey()) + ':' +
                x->publicKeyBits();
    } else if (auto *r = qobject_cast<pki_x509req *>(item)) {
        bytes = r->getReq() ? derOf<X509_REQ>(r->getReq(), i2d_X509_REQ) : QByteArray();
    } else if (auto *k = qobject_cast<pki_key *>(item)) {
        bytes = k->publicKeyBits();
    }
    return QByteArray::number(item->getType()) + ':' +
           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

using ContentIndex = QHash<QByteArray, QList<pki_base *>>;

// held files the items of every list asked about so far (filed names
// those lists) and every item offered, by contentKey.
static bool alreadyThere(pki_base *item, db_base *list, ContentIndex &held, QSet<const db_base *> &filed)
{
    if (list && !filed.contains(list)) {
        filed.insert(list);
        for (pki_base *p : list->allItems())
            held[contentKey(p)] << p;
    }
    const auto it = held.constFind(contentKey(item));
    if (it == held.cend())
        return false;
    for (pki_base *o : *it)
        if (sameContent(item, o))
            return true;
    return false;
}

// Offers the items whose records were deleted since the last compaction
// for import again. A record replaced by a newer copy (flagged outdated as
// well) is not offered, nor are settings. Only what is not there is
// offered: a record whose item is held again (imported anew, or restored
// before) or that is already offered once would come back as a second
// copy under a new name. What is restored keeps its record's name unless a
// live item of its kind took that name meanwhile.
void MainWindow::undelete()
{
    if (!dbLists.keyDb)
        return;
    std::unique_ptr<ImportMulti> collector(new ImportMulti(this, &dbLists));
    ContentIndex held;
    QSet<const db_base *> filed;
    try {
        db_file db(dbFileName);
        for (db.first(RECORD_OUTDATED); !db.isEnd(); db.next(RECORD_OUTDATED)) {
            db_header head;
            db.getHeader(&head);
            if (!(head.flags & RECORD_DELETED))
                continue;
            const QString name = db_file::headerName(head);
            std::unique_ptr<pki_base> item;
            db_base *list = nullptr;
            switch (head.type) {
            case KEY_RECORD:
                item.reset(new pki_key(name, EVP_PKEY_RSA));
                list = dbLists.keyDb;
                break;
            case REQ_RECORD:
                item.reset(new pki_x509req(name));
                list = dbLists.reqDb;
                break;
            case CERT_RECORD:
                item.reset(new pki_x509(name));
                list = dbLists.certDb;
                break;
            case CRL_RECORD:
                item.reset(new pki_crl(name));
                list = dbLists.crlDb;
                break;
            case TEMP_RECORD:
                item.reset(new pki_temp(name));
                list = dbLists.tempDb;
                break;
            default:
                continue;
            }
            try {
                const QByteArray body = db.loadRecord(&head);
                item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
            } catch (errorEx &e) {
                showError(e);
                continue;
            } catch (const std::exception &e) {
                showError(errorEx::unexpected(e, item->getIntName()));
                continue;
            }
            if (alreadyThere(item.get(), list, held, filed))
                continue;
            db_base::keepStoredName(item.get());
            held[contentKey(item.get())] << item.get();
            collector->addItem(item.release());
        }
    } catch (errorEx &e) {
        showError(e);
        return;
    }
    if (collector->entries() == 0) {
        MessageBox::information(this, QString::fromUtf8("找不到已删除的项"));
        return;
    }
    showingErrors([&] {
        collector->execute(true);
    });
}

// Any PEM file: the import collector sorts what it reads into the lists.
void MainWindow::loadPem()
{
    if (!dbLists.keyDb)
        return;
    showingErrors([&] {
        load_pem pem;
        importFiles(this, &dbLists, pem);
    });
}

// ---- tab buttons and views ---------------------------------------------------------

enum { keyKind, reqKind, certKind, tempKind, crlKind };

// Runs op on the list of the given kind when a database is open.
void MainWindow::onList(int kind, const std::function<void(db_base *)> &op)
{
    if (!dbOpen)
        return;
    db_base *list = listOf(kind);
    if (!list)
        return;
    showingErrors([&] {
        op(list);
    });
}

void MainWindow::showFromView(int kind, RezTreeView *view, const QModelIndex &index)
{
    onList(kind, [view, index](db_base *list) { list->showItem(view->sourceIndex(index)); });
}

std::function<void(db_base *)> MainWindow::selected(void (db_base::*op)(RezTreeView *), RezTreeView *view)
{
    return [op, view](db_base *list) { (list->*op)(view); };
}

// An operation of one list class; a list of another class (a test's
// stand-in) does nothing.
template <class List> static std::function<void(db_base *)> on(void (List::*op)())
{
    return [op](db_base *list) {
        if (List *l = qobject_cast<List *>(list))
            (l->*op)();
    };
}

// The file imports of the key, request and certificate tabs go through the
// import collector with the kind's descriptor, like the command line.
template <class Load> std::function<void(db_base *)> MainWindow::importWith()
{
    return [this](db_base *) {
        Load load;
        importFiles(this, &dbLists, load);
    };
}

void MainWindow::on_keyView_doubleClicked(const QModelIndex &i) { showFromView(keyKind, keyView, i); }
void MainWindow::on_reqView_doubleClicked(const QModelIndex &i) { showFromView(reqKind, reqView, i); }
void MainWindow::on_certView_doubleClicked(const QModelIndex &i) { showFromView(certKind, certView, i); }
void MainWindow::on_tempView_doubleClicked(const QModelIndex &i) { showFromView(tempKind, tempView, i); }
void MainWindow::on_crlView_doubleClicked(const QModelIndex &i) { showFromView(crlKind, crlView, i); }

void MainWindow::on_BNnewKey_clicked() { onList(keyKind, on<db_key>(&db_key::newItem)); }
void MainWindow::on_BNexportKey_clicked() { onList(keyKind, selected(&db_base::storeSelected, keyView)); }
void MainWindow::on_BNimportKey_clicked() { onList(keyKind, importWith<load_key>()); }
void MainWindow::on_BNimportPFX_clicked() { onList(certKind, importWith<load_pkcs12>()); }
void MainWindow::on_BNdetailsKey_clicked() { onList(keyKind, selected(&db_base::showSelected, keyView)); }
void MainWindow::on_BNdeleteKey_clicked() { onList(keyKind, selected(&db_base::deleteSelected, keyView)); }

void MainWindow::on_BNnewReq_clicked() { onList(reqKind, on<db_x509req>(qOverload<>(&db_x509req::newItem))); }
void MainWindow::on_BNexportReq_clicked() { onList(reqKind, selected(&db_base::storeSelected, reqView)); }
void MainWindow::on_BNimportReq_clicked() { onList(reqKind, importWith<load_req>()); }
void MainWindow::on_BNdetailsReq_clicked() { onList(reqKind, selected(&db_base::showSelected, reqView)); }
void MainWindow::on_BNdeleteReq_clicked() { onList(reqKind, selected(&db_base::deleteSelected, reqView)); }

void MainWindow::on_BNnewCert_clicked() { onList(certKind, on<db_x509>(&db_x509::newItem)); }
void MainWindow::on_BNexportCert_clicked() { onList(certKind, selected(&db_base::storeSelected, certView)); }
void MainWindow::on_BNimportCert_clicked() { onList(certKind, importWith<load_cert>()); }
void MainWindow::on_BNdetailsCert_clicked() { onList(certKind, selected(&db_base::showSelected, certView)); }
void MainWindow::on_BNdeleteCert_clicked() { onList(certKind, selected(&db_base::deleteSelected, certView)); }
void MainWindow::on_BNimportPKCS12_clicked() { onList(certKind, importWith<load_pkcs12>()); }
void MainWindow::on_BNimportPKCS7_clicked() { onList(certKind, importWith<load_pkcs7>()); }

// The view's root decoration follows the list's mode at once, also when
// no list could switch.
void MainWindow::on_BNviewState_clicked()
{
    onList(certKind, on<db_x509>(&db_x509::toggleView));
    certView->setRootIsDecorated(db_x509::treeView);
}

void MainWindow::on_BNnewTemp_clicked() { onList(tempKind, on<db_temp>(&db_temp::newItem)); }
void MainWindow::on_BNchangeTemp_clicked() { onList(tempKind, selected(&db_base::showSelected, tempView)); }
void MainWindow::on_BNdeleteTemp_clicked() { onList(tempKind, selected(&db_base::deleteSelected, tempView)); }
void MainWindow::on_BNimportTemp_clicked() { onList(tempKind, on<db_temp>(&db_temp::load)); }
void MainWindow::on_BNexportTemp_clicked() { onList(tempKind, selected(&db_base::storeSelected, tempView)); }

void MainWindow::on_BNexportCrl_clicked() { onList(crlKind, selected(&db_base::storeSelected, crlView)); }
void MainWindow::on_BNimportCrl_clicked() { onList(crlKind, on<db_crl>(&db_crl::load)); }
void MainWindow::on_BNdetailsCrl_clicked() { onList(crlKind, selected(&db_base::showSelected, crlView)); }
void MainWindow::on_BNdeleteCrl_clicked() { onList(crlKind, selected(&db_base::deleteSelected, crlView)); }

// ---- command line --------------------------------------------------------------------

void MainWindow::showUsage(const QString &message)
{
    MessageBox::ask(nullptr, QMessageBox::Information,
                    message + QString::fromUtf8("\n -v 微软pvk私钥\n -k RSA私钥\n -r 证书申请\n -c 证书\n"
                                                " -p PKCS#12\n -7 PKCS#7\n -l 吊销列表\n -t 证书模版\n"
                                                " -P PEM编码\n -d 数据库\n -s 自定风格\n -x 完成任务后退出\n\n"),
                    QStringList(QString::fromUtf8("哦卡(&O)")));
}

void MainWindow::openFromCommandLine(const QString &name)
{
    close_database();
    dbFileName = name;
    dbDirectory = dirOf(name);
    init_database();
}

// The walk over the arguments: parsed first, then carried out here.
void MainWindow::readCommandLine(const QStringList &args)
{
    CommandLine::Host host;
    host.mainwin = this;
    host.lists = &dbLists;
    host.openDatabase = [this](const QString &name) {
        openFromCommandLine(name);
        return dbOpen;
    };
    host.chooseDatabase = [this] { load_database(); };
    host.applyStyle = [this](int style) { applyStyle(style); };
    host.showUsage = &MainWindow::showUsage;
    const CommandLine::Result r = CommandLine::execute(CommandLine::parse(args), host);
    quitAfterCmdline = r.quit;
    cmdlineExitCode = r.ok ? 0 : 1;
}
