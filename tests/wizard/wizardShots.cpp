// Takes a picture of each page of the wizard in certificate mode, with a
// key and a template to choose from, and of the request mode's first page:
// wizardShots <output dir>.
// Run under a real display (Xvfb) to see the window as an operator would.
#include <QApplication>
#include <QDir>
#include <QTabWidget>

#include <openssl/evp.h>

#include <memory>

#include "FakeSources.h"
#include "NewX509.h"
#include "hashBox.h"
#include "opensslInit.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2 || !opensslInit())
        return 2;
    hashBox::fillDigestTable();
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    auto key = std::make_unique<pki_key>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    key->encryptWithEmptyPass();
    key->setIntName("服务器密钥");
    FakeSources sources;
    sources.keys << key.get();
    pki_temp temp("网站服务器");
    sources.templates << &temp;

    NewX509Settings settings;
    settings.ekuNids = {NID_server_auth, NID_client_auth, NID_code_sign, NID_email_protect,
                        NID_time_stamp, NID_OCSP_sign};
    settings.dnNids = {NID_serialNumber, NID_title, NID_givenName, NID_surname};
    settings.aiaNids = {NID_ad_OCSP, NID_ad_ca_issuers};
    NewX509 w(nullptr, &sources, settings);
    w.setupCertMode();
    w.commonName->setText("www.example.com");
    w.organisationName->setText("示例公司");
    w.subAltName->setText("DNS:www.example.com");
    w.show();
    for (int i = 0; i < w.tabWidget->count(); i++) {
        w.tabWidget->setCurrentIndex(i);
        app.processEvents();
        if (!w.grab().save(out + QString("/wizard-%1.png").arg(i + 1)))
            return 1;
    }
    // The request mode's first page, with its attribute grid.
    NewX509 req(nullptr, &sources, settings);
    req.setupRequestMode();
    req.show();
    app.processEvents();
    if (!req.grab().save(out + "/wizard-request.png"))
        return 1;
    return 0;
}
