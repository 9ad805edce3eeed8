#include "viewer/tform2.h"

namespace tolvane::viewer {

TForm2::TForm2(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Viewer"));
    resize(529, 409);
}

} // namespace tolvane::viewer
