#pragma once

// Umbrella header: every public header of velka.
#include <velka/communication/queue.h>
#include <velka/utility/json.h>
