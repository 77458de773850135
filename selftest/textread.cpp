// Readers of command output and text forms.
#include "textread.h"
