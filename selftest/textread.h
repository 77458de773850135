// Readers of the unit's command output and the tool's text forms: pure
// functions over text.
#ifndef SELFTEST_TEXTREAD_H
#define SELFTEST_TEXTREAD_H

#endif
