/*
 * Wraps the language text lookup as a QString, and expands a translated text with one argument by
 * copying it character by character.
 */
#include "Texts.h"

#include "Uitxthdl.h"

namespace qv::app {

QString Text(const TUiTextHandler& texts, const char* section, const char* key, const char* defaultText) {
    return QString::fromStdString(texts.GetText(section, key, defaultText));
}

QString FormatText(const QString& format, const QString& argument) {
    QString result;
    result.reserve(format.size() + argument.size());
    bool argumentUsed = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == QLatin1Char('%') && i + 1 < format.size()) {
            const QChar next = format[i + 1];
            if (next == QLatin1Char('%')) {
                result += QLatin1Char('%');
                ++i;
                continue;
            }
            // Only the first %s takes the argument: "%s took %s%%" with "x" gives "x took %s%",
            // and a lone "%" at the very end is copied as is.
            if (next == QLatin1Char('s') && !argumentUsed) {
                result += argument;
                argumentUsed = true;
                ++i;
                continue;
            }
        }
        result += c;
    }
    return result;
}

}  // namespace qv::app
