#pragma once

// Umbrella header: every public header of velka.
#include <velka/communication/queue.h>
