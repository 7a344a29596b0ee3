// The program-wide objects, defined here in their construction order (see Globals.h).
#include "Globals.h"

// log and texts
#include "Log.h"
#include "Uitxthdl.h"

namespace qv {

TConfig Config;

TPreference Preference;

TLog Logger;

TUiTextHandler UiTextHandler;

} // namespace qv
