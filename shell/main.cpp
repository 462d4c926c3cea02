#include <QApplication>
#include <QLabel>
#include <QStringList>

#include <cstdio>

#include <openssl/asn1.h>
#include <cstring>

#include "MainWindowBridge.h"
#include "hashBox.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_base.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (!opensslInit())
        fprintf(stderr, "OpenSSL: the default or legacy provider could not be loaded\n");
    hashBox::fillDigestTable();
    // OpenSSL 3 starts with UTF8String only; "default" until a database's
    // "string_opt" setting says otherwise.
    ASN1_STRING_set_default_mask_asc("default");
    loadOidFile();

    // From here on the lower layers' password prompts, error box and working
    // directory are the main window's.
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);

    bool noLoop = app.arguments().contains("-x");

    // The main window comes with the shell; until then this says what exists.
    QLabel info(QString::fromUtf8("ROZI《vu》doza(专业版)\n\n"
                                  "The item layer (keys, requests, certificates, revocation lists,\n"
                                  "templates and the database file) is being built; the main window\n"
                                  "follows. Run the test suite to exercise what exists."));
    info.setWindowTitle(QString::fromUtf8("ROZI《vu》doza(专业版)"));
    info.setMargin(24);
    info.show();

    int ret = noLoop ? 0 : app.exec();
    if (pki_base::getCounter() != 0)
        printf("PKI Counter (%d)\n", pki_base::getCounter());
    return ret;
}
