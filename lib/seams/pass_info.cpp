/*
 * Turns a prompt's password text into the bytes handed to the library, and derives the Latin-1
 * bytes of UTF-8 input for older files.
 */
#include "pass_info.h"

#include <QApplication>
#include <QStringDecoder>

pass_info::pass_info(const QString &t, const QString &d, QWidget *w)
    : QObject(nullptr), title(t), description(d), widget(w)
{
    if (!widget && qobject_cast<QApplication *>(QCoreApplication::instance()))
        widget = QApplication::activeWindow();
}

QByteArray pass_info::passwordBytes(const QString &text) const
{
    if (utf8)
        return text.toUtf8();
    // Null rather than toLatin1's substitute characters, so the prompt can refuse such text.
    for (QChar c : text)
        if (c.unicode() > 0xff)
            return QByteArray();
    return text.toLatin1();
}

QByteArray pass_info::latin1Form(const QByteArray &bytes)
{
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && uchar(c) < 0x80;
    // ASCII bytes are their own Latin-1 form, so there is nothing different to try.
    if (ascii)
        return QByteArray();
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(bytes);
    if (decode.hasError())
        return QByteArray();
    for (QChar c : text)
        if (c.unicode() > 0xff)
            return QByteArray();
    return text.toLatin1();
}
