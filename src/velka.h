#pragma once

/// @file
/// Every public header of velka at once.

#include <velka/communication/events.h>
#include <velka/communication/queue.h>
#include <velka/communication/tcp/tcp.h>
#include <velka/communication/udp/udp.h>
#include <velka/database/database.h>
#include <velka/database/postgres.h>
#include <velka/database/sqlite.h>
#include <velka/utility/json.h>
#include <velka/utility/string.h>
#include <velka/utility/time.h>
#include <velka/utility/uuid.h>
#include <velka/version.h>
