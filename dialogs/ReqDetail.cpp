/*
 * Fills a read-only view of a certificate request. setReq writes the name, signature check, linked
 * key, subject, algorithm and extensions, then fillAttributes lays out one grid row per attribute.
 * labelFromAsn1String turns each attribute value into a copyable label according to its ASN.1
 * type. Tabs with nothing to show are removed. The helpers at the top turn object identifiers, raw
 * bytes and integers into text; integer conversion and DER encoding drop the library errors they
 * raise.
 */
#include "ReqDetail.h"

#include <memory>

#include <QGridLayout>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "CopyLabel.h"
#include "MessageBox.h"
#include "a1time.h"
#include "asn1String.h"
#include "errorEx.h"
#include "loadPixmap.h"
#include "pki_key.h"
#include "pki_x509req.h"
#include "x509extList.h"
#include "x509name.h"

namespace {

// Long name (or dotted form when the library has none) and short name.
QString objectText(const ASN1_OBJECT *obj, bool shortName)
{
    // A name from the library's table is preferred; an unknown object, or one whose name is empty,
    // falls back to dotted-number form.
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        const char *n = shortName ? OBJ_nid2sn(nid) : OBJ_nid2ln(nid);
        if (n && *n)
            return QString::fromLatin1(n);
    }
    char buf[128];
    // OBJ_obj2txt returns the full text length even when it did not fit; capping at 127 keeps the
    // read inside buf, so a longer identifier shows cut.
    const int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return len > 0 ? QString::fromLatin1(buf, qMin<int>(len, sizeof buf - 1)) : QString();
}

QString hexBytes(const unsigned char *p, int len)
{
    // Each byte as two upper-case hex digits joined by colons, e.g. bytes 0x0a 0xff give "0A:FF";
    // a negative length counts as none.
    return QByteArray::fromRawData(reinterpret_cast<const char *>(p), qMax(len, 0))
        .toHex(':')
        .toUpper();
}

QString integerText(const ASN1_STRING *s, bool enumerated)
{
    // The mark lets errors from a failed conversion or decimal printing be dropped instead of
    // staying queued behind the dialog.
    ERR_set_mark();
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        enumerated ? ASN1_ENUMERATED_to_BN(s, nullptr) : ASN1_INTEGER_to_BN(s, nullptr),
        BN_free);
    // Decimal text, e.g. an INTEGER of 0x0100 gives "256"; an empty string when either step fails.
    char *dec = bn ? BN_bn2dec(bn.get()) : nullptr;
    ERR_pop_to_mark();
    if (!dec)
        return QString();
    QString text = QString::fromLatin1(dec);
    // BN_bn2dec's buffer belongs to the caller and is freed once copied.
    OPENSSL_free(dec);
    return text;
}

} // namespace

ReqDetail::ReqDetail(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowTitle(QString::fromUtf8("证书申请明细"));
    std::unique_ptr<QPixmap> pic(loadPixmap("bigcsr.png"));
    image->setPixmap(*pic);
    descr->setReadOnly(true);
}

void ReqDetail::setReq(pki_x509req *req)
{
    try {
        descr->setText(req->getIntName());

        // Only a signature that checks out is shown as good.
        if (req->verify() == 1) {
            verify->setGreenText();
            // When the signature holds, the label names the request's format.
            verify->setText(req->isSpki() ? QStringLiteral("SPKAC") : QStringLiteral("PKCS#10"));
        } else {
            verify->setRedText();
            verify->setText(QStringLiteral("Failed"));
        }
        verify->clearToolTip();

        // A linked private key is shown by name; without one the field is greyed out.
        if (pki_key *key = req->getPrivKey()) {
            privKey->setText(key->getIntName());
            privKey->setGreenText();
        } else {
            privKey->setText(QString::fromUtf8("不存在"));
            privKey->setDisabled(true);
            privKey->clearToolTip();
        }

        subject->setX509name(req->getSubject());
        sigAlgo->setText(req->getSigAlgName());

        const x509extList exts = req->getExtensions();
        // Without requested extensions the extensions tab is removed rather than left blank.
        if (exts.isEmpty())
            tabwidget->removeTab(tabwidget->indexOf(tab_1));
        else
            v3extensions->document()->setHtml(exts.getHtml("<br>"));

        fillAttributes(req);
        // Library errors left by the steps above are checked last, still inside the try.
        req->checkOpensslError();
    } catch (const errorEx &err) {
        // An error without text shows no box.
        if (!err.isEmpty())
            MessageBox::warning(this, err.getString());
    }
}

void ReqDetail::fillAttributes(pki_x509req *req)
{
    // The grid is installed on the attributes page; its margins and spacing are set here.
    auto *grid = new QGridLayout(attributes);
    grid->setAlignment(Qt::AlignTop);
    grid->setSpacing(6);
    grid->setContentsMargins(11, 11, 11, 11);

    const X509_REQ *r = req->getReq();
    // A request without a library object counts as having no attributes.
    const int count = r ? X509_REQ_get_attr_count(r) : 0;
    int shown = 0;
    for (int i = 0; i < count; i++) {
        X509_ATTRIBUTE *attr = X509_REQ_get_attr(r, i);
        if (!attr)
            continue;
        const ASN1_OBJECT *obj = X509_ATTRIBUTE_get0_object(attr);
        // The extension request is what the extensions tab shows.
        if (X509_REQ_extension_nid(OBJ_obj2nid(obj)))
            continue;
        auto *caption = new QLabel(this);
        caption->setTextFormat(Qt::PlainText);
        caption->setText(objectText(obj, false));
        caption->setToolTip(objectText(obj, true));
        // The attribute's index in the request is its row, column 0 its caption with the short
        // name as tooltip; its values fill columns 1 onward, e.g. an attribute at index 1 with two
        // values takes row 1, columns 1 and 2.
        grid->addWidget(caption, i, 0);
        shown++;

        const int values = X509_ATTRIBUTE_count(attr);
        for (int k = 0; k < values; k++)
            grid->addWidget(labelFromAsn1String(X509_ATTRIBUTE_get0_type(attr, k)), i, k + 1);
    }
    // When every attribute was skipped, or there were none, the attributes tab is removed.
    if (shown == 0)
        tabwidget->removeTab(tabwidget->indexOf(tab_2));
}

CopyLabel *ReqDetail::labelFromAsn1String(const ASN1_TYPE *value)
{
    auto *label = new CopyLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    // A missing value still gives an empty framed label, so its cell is filled.
    if (!value)
        return label;

    const int type = ASN1_TYPE_get(value);
    QString text;
    switch (type) {
    // Character-string types are decoded as text by qstringFromAsn1.
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VIDEOTEXSTRING:
        text = qstringFromAsn1(value->value.asn1_string);
        break;
    case V_ASN1_OBJECT:
        text = objectText(value->value.object, false);
        break;
    case V_ASN1_BOOLEAN:
        text = value->value.boolean ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        break;
    case V_ASN1_NULL:
        text = QStringLiteral("NULL");
        break;
    case V_ASN1_INTEGER:
    case V_ASN1_ENUMERATED:
        text = integerText(value->value.asn1_string, type == V_ASN1_ENUMERATED);
        break;
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME:
        // Both time encodings go through a1time, so they read alike.
        text = a1time(value->value.asn1_string).toReadable();
        break;
    case V_ASN1_OCTET_STRING:
    case V_ASN1_BIT_STRING:
        // Binary strings show their content bytes as colon-separated hex.
        text = hexBytes(ASN1_STRING_get0_data(value->value.asn1_string),
                        ASN1_STRING_length(value->value.asn1_string));
        break;
    default: {
        // Structured or unknown content: its DER in hexadecimal.
        unsigned char *der = nullptr;
        ERR_set_mark();
        // With der null, i2d_ASN1_TYPE allocates the buffer itself; it is freed whether or not
        // encoding succeeded.
        const int len = i2d_ASN1_TYPE(value, &der);
        ERR_pop_to_mark();
        if (len > 0)
            text = hexBytes(der, len);
        OPENSSL_free(der);
        break;
    }
    }
    label->setText(text);
    // The tooltip names the ASN.1 type, whichever branch made the text.
    label->setToolTip(QString::fromLatin1(ASN1_tag2str(type)));
    return label;
}
