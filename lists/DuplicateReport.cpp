#include "DuplicateReport.h"

#include <QHash>

#include "MessageBox.h"
#include "pki_key.h"

namespace {

// The innermost report of the click under way; null when none is open.
DuplicateReport *current = nullptr;
// The item being offered to a list; null outside an offer.
const DuplicateReport::Offered *offered = nullptr;

QString kindOf(const pki_base *item)
{
    const QString cls = item->getClassName();
    if (cls == "pki_key")
        return QString::fromUtf8(static_cast<const pki_key *>(item)->isPrivKey() ? "私钥" : "公钥");
    if (cls == "pki_x509")
        return QString::fromUtf8("证书");
    if (cls == "pki_x509req")
        return QString::fromUtf8("证书申请");
    if (cls == "pki_crl")
        return QString::fromUtf8("吊销列表");
    if (cls == "pki_temp")
        return QString::fromUtf8("模版");
    return QString();
}

} // namespace

DuplicateReport::Offered::Offered(const pki_base *item)
    : outer(offered),
      kind(item ? kindOf(item) : QString()),
      name(item ? item->getIntName() : QString())
{
    offered = this;
}

DuplicateReport::Offered::~Offered()
{
    offered = outer;
}

DuplicateReport::DuplicateReport() : outer(current)
{
    current = this;
}

DuplicateReport::~DuplicateReport()
{
    current = outer;
    show();
}

void DuplicateReport::refused(QWidget *parent, const QString &text, const QString &name)
{
    if (!current) {
        MessageBox::information(parent, text);
        return;
    }
    if (!current->parent)
        current->parent = parent;
    // Without an offer the list's item is all there is to name.
    current->refusals.push_back(offered ? Refusal{ text, offered->kind, offered->name, name }
                                        : Refusal{ text, QString(), name, name });
}

QString DuplicateReport::text() const
{
    if (refusals.empty())
        return QString();
    if (refusals.size() == 1)
        return refusals.front().text;

    // One line per item left out, in the order they came; the same item
    // left out again (the same file imported twice) counts on its line.
    struct Line {
        QString text;
        int times = 0;
    };
    std::vector<Line> lines;
    QHash<QString, size_t> lineOf;
    for (const Refusal &r : refusals) {
        QString line = r.kind + "'" + r.name + "'";
        if (r.held != r.name)
            line += QString::fromUtf8("（即已有的'%1'）").arg(r.held);
        const auto at = lineOf.constFind(line);
        if (at != lineOf.constEnd()) {
            lines[*at].times++;
            continue;
        }
        lineOf.insert(line, lines.size());
        lines.push_back(Line{ line, 1 });
    }
    QString out = QString::fromUtf8("%1个项目数据库中已有，未再导入：").arg(refusals.size());
    for (size_t i = 0; i < lines.size() && i < size_t(NAMES_SHOWN); i++) {
        out += "\n" + lines[i].text;
        if (lines[i].times > 1)
            out += QString::fromUtf8("（%1次）").arg(lines[i].times);
    }
    if (lines.size() > size_t(NAMES_SHOWN))
        out += "\n…";
    return out;
}

void DuplicateReport::show()
{
    if (shown || refusals.empty())
        return;
    shown = true;
    // A report inside another one joins it.
    if (outer) {
        outer->refusals.insert(outer->refusals.end(), refusals.begin(), refusals.end());
        return;
    }
    MessageBox::information(parent, text());
}
