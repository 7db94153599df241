// The operating-system services that the gateway uses. The platform implements
// them; tests may link a fake instead, which is why the gateway reaches the
// clock, the keyboard, the events and local files only through here. This
// header declares nothing of its own; each part has its header, implemented by
// one platform file.
#pragma once

#include "host/console.h"
#include "host/files.h"
#include "host/monitor.h"
#include "host/process.h"
#include "host/service.h"
#include "host/templatetext.h"
