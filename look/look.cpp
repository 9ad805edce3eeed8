/*
 * Sets up the application-wide style and builds the font that both forms use.
 */
#include "look/look.h"

#include <QApplication>

namespace tolvane::look {

void setUpApplication()
{
    QApplication::setStyle(QStringLiteral("Fusion"));
}

QFont formFont(QFont base)
{
    base.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                      QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"),
                      QStringLiteral("Helvetica")});
    // A pixel size rather than a point size, so the text height does not follow the screen's DPI.
    base.setPixelSize(11);
    return base;
}

} // namespace tolvane::look
