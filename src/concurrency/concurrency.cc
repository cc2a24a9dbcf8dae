#include "concurrency/channel.h"
