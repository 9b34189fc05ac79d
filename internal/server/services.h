// The server's 16 services, for the routes that mount them: each implementing
// value has its own header, which only the sources implementing its procedures
// include. The bindings name the messages without defining them, so this stays light.
#pragma once

#include "internal/server/agentservice.h"
#include "internal/server/bedservice.h"
#include "internal/server/folderservice.h"
#include "internal/server/historyservice.h"
#include "internal/server/libraryservice.h"
#include "internal/server/notificationservice.h"
#include "internal/server/onshapeservice.h"
#include "internal/server/pairservice.h"
#include "internal/server/printerservice.h"
#include "internal/server/queueservice.h"
#include "internal/server/settingsservice.h"
#include "internal/server/sliceservice.h"
#include "internal/server/statsservice.h"
#include "internal/server/tagservice.h"
#include "internal/server/taskservice.h"
#include "internal/server/watchservice.h"
