#include "DuplicateReport.h"

#include "MessageBox.h"

namespace {

// The innermost report of the click under way; null when none is open.
DuplicateReport *current = nullptr;

} // namespace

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
    current->texts << text;
    current->names << name;
}

QString DuplicateReport::text() const
{
    if (texts.isEmpty())
        return QString();
    if (texts.size() == 1)
        return texts.first();
    QString out = QString("%1个项目数据库中已有，未再导入：").arg(texts.size());
    for (int i = 0; i < names.size() && i < NAMES_SHOWN; i++)
        out += "\n'" + names.at(i) + "'";
    if (names.size() > NAMES_SHOWN)
        out += "\n…";
    return out;
}

void DuplicateReport::show()
{
    if (shown || texts.isEmpty())
        return;
    shown = true;
    // A report inside another one joins it.
    if (outer) {
        outer->texts += texts;
        outer->names += names;
        return;
    }
    MessageBox::information(parent, text());
}
