/*
 * Gives the program its version text, taken from the CORVANE_VERSION macro.
 */
#include "service/BuildVersion.h"

const char* const ProgramVersion = CORVANE_VERSION;
