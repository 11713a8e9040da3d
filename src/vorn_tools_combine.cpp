// vorn_tools, stream combining: the video of one file and the audio of
// another remuxed into a new file, without an engine.
#include "vorn_internal.h"
