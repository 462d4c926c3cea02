/*
 * Builds the certificate tab's tree view with a RezProxyModel installed as its proxy.
 */
#include "CertTreeView.h"

#include "RezProxyModel.h"

CertTreeView::CertTreeView(QWidget *parent) : RezTreeView(parent)
{
    replaceProxy(new RezProxyModel());
}

CertTreeView::~CertTreeView() = default;
