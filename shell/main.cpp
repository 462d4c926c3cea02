#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QTranslator>

#include <cstdio>
#include <exception>

#include <openssl/asn1.h>

#include "MainWindow.h"
#include "MainWindowBridge.h"
#include "errorEx.h"
#include "hashBox.h"
#include "opensslInit.h"
#include "pki_base.h"

int main(int argc, char *argv[])
{
    // The translator reads its texts from these bytes for as long as it lives.
    QByteArray qmData;
    QTranslator translator;
    int ret = 0;
    {
        QApplication app(argc, argv);
        MainWindow::initResources();
        // The toolkit's own texts (buttons of its dialogs, context menus of
        // text fields) in Chinese.
        QFile qm(":zh.cn");
        if (qm.open(QIODevice::ReadOnly)) {
            qmData = qm.readAll();
            if (translator.load(reinterpret_cast<const uchar *>(qmData.constData()), int(qmData.size())))
                app.installTranslator(&translator);
        }
        app.setWindowIcon(QIcon(":rozi-64.png"));

        if (!opensslInit())
            fprintf(stderr, "OpenSSL: the default or legacy provider could not be loaded\n");
        hashBox::fillDigestTable();
        // OpenSSL 3 starts with UTF8String only; "default" until a
        // database's "string_opt" setting says otherwise.
        ASN1_STRING_set_default_mask_asc("default");

        // From here on the lower layers' password prompts, error box and
        // working directory are the main window's.
        MainWindowBridge bridge;
        ShellBridge::install(&bridge);

        MainWindow *mw = new MainWindow;
        mw->initStyle();
        mw->show();
        // The slots show their own errors; whatever still comes this far
        // ends the program with a message instead of an abort.
        try {
            mw->readCommandLine(app.arguments());
            if (!mw->quitAfterCmdline)
                ret = app.exec();
            else
                ret = mw->cmdlineExitCode;
        } catch (const errorEx &e) {
            fprintf(stderr, "错误：%s\n", e.getString().toLocal8Bit().constData());
            ret = 1;
        } catch (const std::exception &e) {
            fprintf(stderr, "错误：%s\n", e.what());
            ret = 1;
        }
        delete mw;
        ShellBridge::install(nullptr);
        if (pki_base::getCounter() != 0)
            printf("PKI Counter (%d)\n", pki_base::getCounter());
        // The pictures belong to the toolkit's graphics system, which goes
        // with the application object.
        MainWindow::freePixmaps();
    }
    return ret;
}
