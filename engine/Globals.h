#pragma once
// The program-wide objects. They are defined in one translation unit (Globals.cpp) in this order, so they are
// built in it and destroyed in reverse: configuration, preferences, endpoint list, log writer, language texts.
// Classes receive the collaborators they use as arguments where they can; these names are the app's wiring and
// the fallback for code that the model creates deep inside readers.

#include "Config.h"

namespace qv {

class TEndpoints;
class TLog;
class TUiTextHandler;

extern TConfig Config;
extern TPreference Preference;
extern TEndpoints Endpoints;
extern TLog Logger;
extern TUiTextHandler UiTextHandler;

}  // namespace qv
