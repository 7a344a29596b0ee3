#pragma once
// Language texts for widgets: the lookup as a QString, and the one-argument format the Parts' "%s" texts use.

#include <QString>

namespace qv {
class TUiTextHandler;
}

namespace qv::app {

// The text of section/key in the current language, else the built-in default.
QString Text(const TUiTextHandler& texts, const char* section, const char* key, const char* defaultText);

// A language text used as a printf-style format with one text argument: the first "%s" becomes argument and
// "%%" one "%"; any other "%" sequence stays as it is. A translated text can therefore never read past its
// argument, whatever it holds.
QString FormatText(const QString& format, const QString& argument);

}  // namespace qv::app
