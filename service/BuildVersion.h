// The version this build of corvaned gives (--version, the control socket's `version`): in a
// unit of its own, so that a second build of the same program differs in this alone.
#pragma once

extern const char* const ProgramVersion;
