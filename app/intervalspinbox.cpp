/*
 * A spin box that accepts out-of-range or partial input while typing and clamps it when editing
 * ends. readNumber is the one reading of the text, shared by typedValue and fixup.
 */
#include "app/intervalspinbox.h"

#include <QRegularExpression>
#include <algorithm>

namespace tolvane::app {

namespace {

int readNumber(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    // "-", "" and "12a" all read as 0.
    return ok ? value : 0;
}

} // namespace

int IntervalSpinBox::typedValue() const
{
    return readNumber(text());
}

QValidator::State IntervalSpinBox::validate(QString &input, int &pos) const
{
    const QValidator::State state = QSpinBox::validate(input, pos);
    if (state != QValidator::Invalid)
        return state;
    // Nine digits always fit an int, so the number read is the number typed.
    static const QRegularExpression typing(QStringLiteral("^[+-]?[0-9]{0,9}$"));
    // Text the base validator rejects, such as a number above the maximum or a lone "-", stays
    // editable as Intermediate.
    return typing.match(input).hasMatch() ? QValidator::Intermediate : QValidator::Invalid;
}

void IntervalSpinBox::fixup(QString &input) const
{
    // A typed "-5" with a minimum of 0 becomes "0". An empty field reads as 0 and is then clamped
    // into the range.
    input = QString::number(std::clamp(readNumber(input), minimum(), maximum()));
}

} // namespace tolvane::app
