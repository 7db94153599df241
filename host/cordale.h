// The host services library as a whole: process monitor, configuration
// server, server trace registry and the three output channels. It declares
// nothing of its own; each part has its header, implemented by one platform file.
#pragma once

#include "host/channels.h"
#include "host/configstore.h"
#include "host/monitor.h"
#include "host/servertrace.h"
