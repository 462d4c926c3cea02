#ifndef ROZI_PASS_INFO_H
#define ROZI_PASS_INFO_H

#include <QObject>
#include <QString>

class QWidget;

// Context of one password prompt: the user data the item layer hands to
// the password callbacks for the duration of one library call.
class pass_info : public QObject
{
    Q_OBJECT

public:
    pass_info(const QString &title, const QString &description, QWidget *widget = nullptr);

    QString getTitle() const { return title; }
    QString getDescription() const { return description; }
    QWidget *getWidget() const { return widget; }
    void setTitle(const QString &t) { title = t; }
    void setDescription(const QString &d) { description = d; }
    void setWidget(QWidget *w) { widget = w; }

    // Passwords of files that other programs read too (PKCS#12, PEM and
    // PKCS#8 keys) must reach the library as UTF-8, as those programs hand
    // them over. The database password and a key's own password keep the
    // one-byte-per-character (Latin-1) form their stored digests and
    // encrypted parts were made with.
    bool isUtf8() const { return utf8; }
    void setUtf8(bool on) { utf8 = on; }
    // The bytes a prompt hands over for text: UTF-8 or Latin-1 as set
    // above; null when the text has no Latin-1 form.
    QByteArray passwordBytes(const QString &text) const;

    // Files written by older tools hold passwords in their Latin-1 form.
    // For UTF-8 bytes of a text that is not plain ASCII but fits Latin-1,
    // that form; otherwise null (nothing else worth trying).
    static QByteArray latin1Form(const QByteArray &utf8);

private:
    QString title;
    QString description;
    QWidget *widget;
    bool utf8 = false;
};

// Passwords the program sets are handled in buffers of this size, so at
// most 39 bytes long; new PKCS#12 passwords in buffers of 30.
enum { MAX_PASS_LENGTH = 40, MAX_P12_PASS_LENGTH = 30 };

// The password of a file made elsewhere may be long (a generated one, or
// CJK text at three bytes a character). A prompt asking for one takes at
// most this many bytes, and every reader hands over a buffer that holds
// them all: the prompt never accepts what a reader would cut or refuse.
// The library's PEM and PKCS#8 readers ask with buffers of this size.
enum { MAX_READ_PASS_LENGTH = 1024 };

#endif
