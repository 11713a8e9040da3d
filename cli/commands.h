// The subcommands, one record each, defined in cli/NAME.cpp and listed in
// the command table of cli/main.cpp.
#pragma once

#include "args.h"

extern const Command kVersionCommand;
extern const Command kConfigCommand;
extern const Command kOpenCommand;
extern const Command kInfoCommand;
extern const Command kCodecsCommand;
extern const Command kPlayCommand;
extern const Command kSeekCommand;
extern const Command kSubsCommand;
extern const Command kGrabCommand;
extern const Command kThumbsCommand;
extern const Command kFramemd5Command;
extern const Command kCombineCommand;
extern const Command kReportCommand;
