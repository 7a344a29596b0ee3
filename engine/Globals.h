#pragma once
// The program-wide objects. They are defined in one translation unit (Globals.cpp) in this order, so they are
// built in it and destroyed in reverse: configuration, preferences, log writer, language texts. None of them
// holds a network session or a library handle, so their destruction after `main` returns is harmless; the
// program stops the log's trimming thread before it returns. The endpoint list, which holds the connection
// workers and the SSH sessions, is owned by `main` and gone before it returns.
// Classes receive the collaborators they use as arguments where they can; these names are the app's wiring and
// the fallback for code that the model creates deep inside readers.

#include "Config.h"

namespace qv {

class TLog;
class TUiTextHandler;

extern TConfig Config;
extern TPreference Preference;
extern TLog Logger;
extern TUiTextHandler UiTextHandler;

}  // namespace qv
