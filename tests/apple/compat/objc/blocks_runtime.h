// GNUstep's headers look for the blocks runtime here; Debian ships it as libBlocksRuntime.
#pragma once
#include <Block.h>
