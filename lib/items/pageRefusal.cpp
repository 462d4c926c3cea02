/*
 * Builds the messages an import page gives for a file it will not take, working only from the look
 * taken at construction, the file name, the page's kind name and whether the data was empty.
 * text() picks one reason in a fixed order (empty file, a kind another page reads, a flawed DER
 * value, an OpenSSH key, an unusable PEM label, nothing recognisable), and damaged() covers a file
 * of the page's own kind that fails to decode.
 */
#include "pageRefusal.h"

bool pageRefusal::holdsOwn(fileKind::Kind own) const
{
    // DER carries a single structure, so its kind must be own exactly; for PEM text look.holds
    // decides.
    return look.der ? look.kind == own : look.holds(own);
}

QString pageRefusal::text() const
{
    QString held;
    // Emptiness is tested first, so an empty file never reaches the kind tests.
    if (empty) {
        held = QString::fromUtf8("文件是空的");
    } else if (look.kind != fileKind::Unknown) {
        // The look names the kind: another page takes it.
        return fileKind::refusal(fname, what, look.kind);
    } else if (!look.valueFlaw.isEmpty()) {
        held = QString::fromUtf8("它是DER编码的%1").arg(look.valueFlaw);
    } else if (!look.der && look.firstLabel == "OPENSSH PRIVATE KEY") {
        held = QString::fromUtf8("它是OpenSSH格式的私钥（PEM块“OPENSSH PRIVATE KEY”），本程序不导入这种格式；"
                                 "请先把它转换为PEM或PKCS#8格式，再在私钥页面导入");
    } else if (!look.der) {
        held = QString::fromUtf8("其中的PEM块都不是本程序能导入的格式（第一个PEM块是“%1”）")
                   .arg(QString::fromLatin1(look.firstLabel));
    } else {
        held = QString::fromUtf8("其中没有任何PEM块，也不是可以识别的DER结构（或者文件已损坏）");
    }
    return QString::fromUtf8("'%1'不是%2：%3。").arg(fname, what, held);
}

QString pageRefusal::damaged() const
{
    return QString::fromUtf8("%1已损坏，无法读取：'%2'").arg(what, fname);
}

bool pageRefusal::holdsLabel(const QByteArray &data, const char *label)
{
    // A plain substring search: a BEGIN line whose label only starts with label also matches.
    return data.contains(QByteArray("-----BEGIN ") + label);
}
