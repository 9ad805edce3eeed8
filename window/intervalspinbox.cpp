/*
 * A spin box whose text may leave the valid range while typed: validate lets signs and short digit
 * strings through, typedValue and stepBy read that raw text, and fixup clamps it on leaving.
 */
#include "window/intervalspinbox.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <algorithm>

namespace tolvane::app {

namespace {

int readNumber(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

IntervalSpinBox::IntervalSpinBox(QWidget *parent) : QSpinBox(parent), m_shownText(text())
{
    connect(lineEdit(), &QLineEdit::textChanged, this, &IntervalSpinBox::followText);
    // followText emits only when the text differs from m_shownText, so a change seen by both
    // signals is reported once.
    connect(this, &QSpinBox::textChanged, this, &IntervalSpinBox::followText);
}

void IntervalSpinBox::followText()
{
    const QString shown = text();
    if (shown == m_shownText)
        return;
    m_shownText = shown;
    emit shownTextChanged(shown);
}

int IntervalSpinBox::typedValue() const
{
    return readNumber(text());
}

void IntervalSpinBox::stepBy(int steps)
{
    // From the number the field shows, typed or not.
    const qint64 stepped = qint64(typedValue()) + qint64(steps) * m_arrowStep;
    setValue(int(std::clamp<qint64>(stepped, minimum(), maximum())));
    selectAll();
}

QValidator::State IntervalSpinBox::validate(QString &input, int &pos) const
{
    const QValidator::State state = QSpinBox::validate(input, pos);
    if (state != QValidator::Invalid)
        return state;
    // Nine digits always fit an int, so the number read is the number typed.
    static const QRegularExpression typing(QStringLiteral("^[+-]?[0-9]{0,9}$"));
    return typing.match(input).hasMatch() ? QValidator::Intermediate : QValidator::Invalid;
}

void IntervalSpinBox::fixup(QString &input) const
{
    input = QString::number(std::clamp(readNumber(input), minimum(), maximum()));
}

} // namespace tolvane::app
