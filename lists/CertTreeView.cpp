#include "CertTreeView.h"

#include "RezProxyModel.h"

CertTreeView::CertTreeView(QWidget *parent) : RezTreeView(parent)
{
    auto *serialProxy = new RezProxyModel();
    // Rows keep their places when their data change, until the operator
    // sorts again.
    serialProxy->setDynamicSortFilter(false);
    replaceProxy(serialProxy);
}

CertTreeView::~CertTreeView() = default;
